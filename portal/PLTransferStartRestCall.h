#pragma once
// PLTransferStartRestCall: tells the portal that a watched-folder transfer started: the status body
// with "status" "STARTING" (TRANSFER_STATUS_EVENT_STARTED).
#include "portal/PLTransferEventRestCall.h"

class PLTransferStartRestCall : public PLTransferEventRestCall {
 public:
  PLTransferStartRestCall(std::shared_ptr<PLUserSubscription> subscription,
                          std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol)
      : PLTransferEventRestCall(std::move(subscription), std::move(request), std::move(protocol)) {}

  RestCallType callType() const override { return TRANSFER_STATUS_EVENT_STARTED; }
  std::string statusText() const override { return "STARTING"; }
};
