#pragma once
// PLTransferIdRestCall: asks the portal under which id it follows a watched-folder transfer:
// POST portal/<portalUrl>/package/<packageId>/transfer?downloadId=<downloadId>&skipQueueCheck=false
// (PARCELON_TRANSFER_ID), both ids percent-encoded (an empty id leaves an empty segment or value and
// the call is still sent), with {"contentDelivery": "GROUPROOMS", "downloadId", "packageId",
// "portalId" (the portal URL name), "status": "STARTING"}. A 200 reply {"result": "SUCCESS",
// "transferId": id} gives the id; any other reply gives empty text (a "result" other than "SUCCESS"
// with a warning naming its "resultCode", control characters escaped). The reply's body is logged at
// debug level first, masked by rest::maskBody (a body that is no strict JSON document is shown by its
// length and member names only), and the request's body masked so too (rest::maskValue).
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "portal/ParcelonRestCall.h"

class AutoDeliveryTransferRequest;

class PLTransferIdRestCall : public ParcelonRestCall {
 public:
  explicit PLTransferIdRestCall(std::shared_ptr<PLUserSubscription> subscription);

  // The request whose id is wanted; before execute (which needs one).
  void setRequest(std::shared_ptr<AutoDeliveryTransferRequest> request) { request_ = std::move(request); }

  // The portal's id of the transfer, empty on any failure.
  virtual std::string execute();
  virtual RestRequest makeRequest();
  virtual std::shared_ptr<RestResponse> send(const RestRequest& request);
  virtual std::string parseResponse(const std::string& body);

  Json::Value makeBody() const;

 private:
  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  LoggerPtr log_;
};
