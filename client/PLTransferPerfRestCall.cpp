/*
 * Builds one telemetry request from a fixed head, the statistics and the endpoint, and hands it to
 * the HTTP adapter without waiting. The request is kept in a member, so it can still be read after
 * sending.
 */
#include "client/PLTransferPerfRestCall.h"

#include "http/IHttpClientAdapter.h"
#include "modules/base/ServiceContainer.h"

namespace client {

PLTransferPerfRestCall::PLTransferPerfRestCall() : log_(logger::get_logger("PLTransferPerfRestCall")) {}

Json::Value PLTransferPerfRestCall::makeHead() {
  Json::Value head(Json::objectValue);
  head["Accept"] = "application/json";
  return head;
}

void PLTransferPerfRestCall::send(const std::string& endpoint, const Json::Value& statistics) {
  Json::Value json(Json::objectValue);
  json["head"] = makeHead();
  json["body"] = statistics;
  request_.callType = POST_TELEMETRY;
  request_.json = std::move(json);
  request_.url = endpoint;
  // The empty callback means that no code here learns the outcome of the post.
  ServiceContainer::resolve<IHttpClientAdapter>()->postAsync(request_, RestCallback());
}

}  // namespace client
