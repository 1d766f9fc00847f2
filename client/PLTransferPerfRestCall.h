#pragma once
// PLTransferPerfRestCall: the post of a finished transfer's statistics document to its performance
// endpoint: call type 15 (POST TELEMETRY), the endpoint as the URL exactly as configured, "head"
// {"Accept": "application/json"} and the document as "body". send() queues the post on the HTTP
// module (IHttpClientAdapter from the ServiceContainer) and returns; nothing waits for or reads the
// answer, and the module logs failures. Lives for one post; the module keeps its own copy.

#include <json/value.h>

#include <string>

#include "http/RestRequest.h"
#include "logging/Logger.h"

namespace client {

class PLTransferPerfRestCall {
 public:
  PLTransferPerfRestCall();
  virtual ~PLTransferPerfRestCall() = default;

  virtual Json::Value makeHead();
  // The container's std::out_of_range when no HTTP module is registered.
  void send(const std::string& endpoint, const Json::Value& statistics);
  const RestRequest& request() const { return request_; }

 private:
  RestRequest request_;
  LoggerPtr log_;
};

}  // namespace client
