#pragma once
// PLMetadataRestCall: the PUT that hands the file metadata of one page request to the portal's REST
// service. One call object serves one request.
//
//   url   "https://" + "portalurl" + "." + rest-server + rest-version-v5 + "endpoint"
//   JSON  {"head": PLRestRequestBuilder::makeHeaders("token"), "body": the metadata}, not gzipped
//   type  METADATA
// The request is logged at trace as "metadata request" + its styled JSON, "Authorization" shown as
// "******".
//
// The page names the portal label and the endpoint, and the bytes of the user's files go there, so
// both are checked before anything is sent (checkEndpoint): "portalurl" a host label (1 to 63 ASCII
// letters, digits or hyphens), "endpoint" a relative path without "..", "?", "#", "\", "//", a leading
// "/" or control characters. A value that fails throws std::invalid_argument naming the member.
#include <memory>
#include <string>

#include <json/value.h>

#include "http/RestRequest.h"
#include "http/RestResponse.h"
#include "logging/Logger.h"

class PLMetadataRestCall {
 public:
  PLMetadataRestCall();
  virtual ~PLMetadataRestCall() = default;
  PLMetadataRestCall(const PLMetadataRestCall&) = delete;
  PLMetadataRestCall& operator=(const PLMetadataRestCall&) = delete;

  // Throws std::invalid_argument when "portalurl" or "endpoint" of `endpointInfo` may not be used (or
  // is not a string).
  static void checkEndpoint(const Json::Value& endpointInfo);

  // Checks the endpoint, sends the PUT with the IHttpClientAdapter of the ServiceContainer and answers
  // its reply (status -1 when none came).
  std::shared_ptr<RestResponse> send(const Json::Value& metadata, const Json::Value& endpointInfo);

  virtual RestRequest makeRequest(const Json::Value& metadata, const Json::Value& endpointInfo);
  virtual Json::Value makeBody(const Json::Value& metadata, const std::string& token);

 private:
  LoggerPtr log_;
};
