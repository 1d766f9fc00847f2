#pragma once
// PLTransferEventRestCall: the base of the calls that tell the portal what happens to a running
// watched-folder transfer, under the transfer's portal id (the request's plId). All are PUT:
//   status URL    portal/<portalUrl>/package/<packageId>/transfer/<plId>       (start, post-transfer)
//   progress URL  the status URL + "/file/" + <fileId of "files"[0]>
// with every id percent-encoded. A call whose path would hold an empty segment (no package id, no
// portal transfer id, for progress no file id) is not sent: the portal cannot place it, and a path
// such as ".../file/" names another resource. The first such call of a transfer says so in one
// warning line ("Portal call not sent: the transfer names no <id> (call type N)"); later ones are
// silent.
// Status body: {"contentDelivery": "GROUPROOMS", "downloadId", "packageId", "portalId" (the portal URL
// name), "protocol", "status": statusText(), "transferId" (plId)}, logged at trace as
// "Status rest call body: ". Only 200 is success (onSuccess logs the reply); any other reply goes to
// ParcelonRestCall::onFailure. A call object is made for one call and run once.
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "portal/ParcelonRestCall.h"

class AutoDeliveryTransferRequest;

class PLTransferEventRestCall : public ParcelonRestCall {
 public:
  PLTransferEventRestCall(std::shared_ptr<PLUserSubscription> subscription,
                          std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol);

  // Sends the call and handles its reply; false when the portal did not hear it (heard(): no answer or
  // a 5xx), true otherwise (a call that is not sent included: sending it again changes nothing).
  bool execute();

  virtual RestCallType callType() const = 0;
  virtual std::string statusText() const = 0;
  virtual RestRequest makeRequest();
  virtual Json::Value makeBody();
  virtual std::string makeUrl();
  virtual void onSuccess(const std::string& body);

 protected:
  const AutoDeliveryTransferRequest& request() const { return *request_; }
  const std::string& protocol() const { return protocol_; }
  // The status URL.
  std::string statusUrl() const;
  // The encoded id of the first file of the request ("" when none).
  std::string fileId() const;
  // The name of the first id that this call's path needs and the transfer lacks, else "".
  virtual std::string missingId() const;

 private:
  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  std::string protocol_;
  LoggerPtr log_;
};
