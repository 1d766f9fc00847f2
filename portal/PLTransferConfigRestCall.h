#pragma once
// PLTransferConfigRestCall: the transfer configuration call of a watched-folder subscription (POST),
// whose 200 reply becomes the AutoDeliveryTransferRequest of the next transfer. The two directions
// (PLDownloadTransferConfigRestCall, PLUploadTransferConfigRestCall) give the request and the
// properties of their direction.
//
// Reply handling (parseResponse):
// - debug line "Transfer config response: " + the body with its secrets masked (TransferConfigMask:
//   the reply carries the engine password, API key, file encryption settings and manifest token; a
//   body that is no strict JSON document is shown by its length and member names only);
// - "result" "SUCCESS": a request made from the whole body, engine property generate_manifest "true",
//   then the direction's properties;
// - "result" anything else: warning "Transfer config rest call error: " + "resultCode" (its control
//   characters escaped, logger::escaped); with
//   "resultCode" "no.folder.access" a deferred request (folder-access flag set, no property added),
//   else none;
// - a body that is not JSON, or has no "result": none, no warning.
// A reply other than 200 goes to ParcelonRestCall::onFailure and gives none.
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "portal/ParcelonRestCall.h"

class AutoDeliveryTransferRequest;

class PLTransferConfigRestCall : public ParcelonRestCall {
 public:
  static constexpr const char* NO_FOLDER_ACCESS = "no.folder.access";

  explicit PLTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription);

  // The request of the reply, a deferred one for "no.folder.access", or null.
  virtual std::shared_ptr<AutoDeliveryTransferRequest> execute();
  virtual RestRequest makeRequest() = 0;
  virtual void applyDirectionProperties(AutoDeliveryTransferRequest& request) = 0;
  virtual std::shared_ptr<AutoDeliveryTransferRequest> parseResponse(const std::string& body);

 protected:
  // {"head": ..., "body": body} for the subscription URL with ownPath.
  RestRequest configRequest(const std::string& ownPath, const Json::Value& body, RestCallType type);

 private:
  bool isSuccess(const Json::Value& reply, bool parsed) const;

  LoggerPtr log_;
};
