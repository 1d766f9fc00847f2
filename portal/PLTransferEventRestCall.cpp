/*
 * Runs one event call of a transfer from check to verdict, leaving the parts that differ to
 * virtual methods. execute asks mayBeSent first, then puts the request that makeRequest assembles
 * from makeUrl, makeBody and callType, and passes the reply to onSuccess or onFailure. The
 * transfer request is held by shared pointer and read at each step, so its ids must be in place
 * before execute.
 */
#include "portal/PLTransferEventRestCall.h"

#include "config/JsonValueHelper.h"
#include "http/PercentEncode.h"
#include "http/RestLogMask.h"
#include "logging/LogText.h"
#include "portal/AutoDeliveryTransferRequest.h"

PLTransferEventRestCall::PLTransferEventRestCall(std::shared_ptr<PLUserSubscription> subscription,
                                                 std::shared_ptr<AutoDeliveryTransferRequest> request,
                                                 std::string protocol)
    : ParcelonRestCall(std::move(subscription)),
      request_(std::move(request)),
      protocol_(std::move(protocol)),
      log_(logger::get_logger("PLTransferEventRestCall")) {}

// Returned as the request holds it; whoever puts it into a URL encodes it there, as the progress
// call does.
std::string PLTransferEventRestCall::fileId() const { return request_->getFirstFileId(); }

std::string PLTransferEventRestCall::statusUrl() const {
  // With package id "p 1" and plId "42" the path part is "/package/p%201/transfer/42".
  return subscriptionUrl("/package/" + rest::percentEncode(request_->getProperty("packageId")) + "/transfer/" +
                         rest::percentEncode(request_->getPlId()));
}

std::string PLTransferEventRestCall::makeUrl() { return statusUrl(); }

Json::Value PLTransferEventRestCall::makeBody() {
  Json::Value body(Json::objectValue);
  body["contentDelivery"] = "GROUPROOMS";
  body["packageId"] = request_->getProperty("packageId");
  body["portalId"] = portalUrl();
  body["protocol"] = protocol_;
  body["status"] = statusText();
  body["transferId"] = request_->getPlId();
  body["downloadId"] = request_->getProperty("downloadId");
  log_->trace("Status rest call body: ", rest::maskValue(body));
  return body;
}

RestRequest PLTransferEventRestCall::makeRequest() {
  RestRequest request;
  request.url = makeUrl();
  request.json["body"] = makeBody();
  request.json["head"] = makeHeaders();
  request.callType = callType();
  return request;
}

void PLTransferEventRestCall::onSuccess(const std::string& body) {
  // Masking comes first because it needs the reply as JSON text; escaping then keeps control
  // characters out of the log line.
  log_->trace("Status rest call response: ", logger::escaped(rest::maskBody(body)));
}

std::string PLTransferEventRestCall::missingId() const { return request_->missingPortalId(); }

bool PLTransferEventRestCall::execute() {
  // Tested before makeRequest, so no URL or body is built for a call that is not sent.
  if (!mayBeSent(*request_, missingId(), callType())) return true;
  const std::shared_ptr<RestResponse> response = send(PortalCall::Method::put, makeRequest());
  if (response->getStatusCode() == 200) {
    onSuccess(response->getBody());
    return true;
  }
  onFailure(response);
  // A 404 gives true, since the portal did answer, and a 503 gives false.
  return heard(response->getStatusCode());
}
