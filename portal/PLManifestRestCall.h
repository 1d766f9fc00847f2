#pragma once
// PLManifestRestCall: posts the manifest of a finished watched-folder transfer to the portal, under
// the transfer's package:
//   POST https://<portalUrl>.<rest-server><rest-version>portal/<portalUrl>/package/<packageId>/transfer/<plId>/stat
// with the portal headers of the subscription's token and the manifest text parsed as JSON for body,
// gzip-compressed, call type TRANSFER_MANIFEST. Ids in the path are percent-encoded; without a
// package id or portal transfer id the call is not sent, said once per transfer as the other transfer
// calls say it (PLTransferEventRestCall.h). A
// "manifestToken" in its sealed form (as the manifest file keeps it, DataProtection) is sent clear:
// the request is the only place it is; the debug line masks it.
//
// A manifest text that does not parse gives one error line (naming its length, never its text, which
// may hold a token) and is still sent, with a null body. Only 200 is success; any other reply goes to
// ParcelonRestCall::onFailure (401 and 403 publish "Subscription invalid"). Nothing is kept or resent.
// A call object is made for one call and run once on the caller's thread.
#include <memory>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"
#include "portal/ParcelonRestCall.h"

class AutoDeliveryTransferRequest;

class PLManifestRestCall : public ParcelonRestCall {
 public:
  PLManifestRestCall(std::shared_ptr<PLUserSubscription> subscription,
                     std::shared_ptr<AutoDeliveryTransferRequest> request);

  // Sends the manifest and handles the reply.
  void execute(const std::string& manifest);

  virtual RestRequest makeRequest(const std::string& manifest);
  // {"head": the portal headers, "body": the parsed manifest}.
  virtual Json::Value makeBody(const std::string& manifest);
  // The synchronous POST.
  virtual std::shared_ptr<RestResponse> send(const RestRequest& request);
  // Does nothing.
  virtual void onSuccess(const std::string& body);

  std::string makeUrl() const;

 private:
  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  LoggerPtr log_;
};
