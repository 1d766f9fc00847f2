#pragma once
// ParcelonRestCall: the base of every portal call made for one watched-folder subscription (transfer
// configuration, transfer id, status, progress, post-transfer, manifest). It holds the subscription,
// gives the header object for the subscription's token, sends through PortalCall::send with the
// subscription's portal URL name as host label, and handles a reply other than 200:
//   401, 403  error line "Auto-Delivery subscription is invalid" and one "Subscription invalid" user
//             command (SUBSCRIPTION_INVALID, the subscription's payload) published on the
//             IEventNotifier of the ServiceContainer;
//   -1        (no reply, a refused host label included) trace line "Rest call failed with code: -1";
//             PortalCall::send has written the warning with the cause;
//   4xx       (the portal's refusals, "nothing left to download" at every idle poll among them) trace
//             line "Rest call failed with code: " + status + ", answer: " + the first 200 bytes of the
//             body masked (rest::maskBody), when it has one;
//   any other the same text as a warning line (5xx, and 201 and 204 too).
// Only status 200 is success. No call retries by itself (heard() tells its caller whether to).
//
// One call object is used by one thread at a time; no lock.
#include <memory>
#include <string>

#include <json/value.h>

#include "http/RestRequest.h"
#include "http/RestResponse.h"
#include "logging/Logger.h"
#include "portal/PortalCall.h"

class AutoDeliveryTransferRequest;
class PLUserSubscription;

class ParcelonRestCall {
 public:
  explicit ParcelonRestCall(std::shared_ptr<PLUserSubscription> subscription);
  virtual ~ParcelonRestCall() = default;
  ParcelonRestCall(const ParcelonRestCall&) = delete;
  ParcelonRestCall& operator=(const ParcelonRestCall&) = delete;

  // PLRestRequestBuilder::makeHeaders for the subscription's token, from a new builder.
  virtual Json::Value makeHeaders();
  // {"head": makeHeaders()}.
  virtual Json::Value makeHead();
  // The reaction to a reply whose status is not 200.
  virtual void onFailure(const std::shared_ptr<RestResponse>& response);

  void onSubscriptionInvalid();

  // Whether the portal heard a call answered with `status`: any answer but none at all (-1) or a
  // fault of the portal's own (5xx). A call that was not heard may be sent again.
  static bool heard(std::int32_t status) { return status != -1 && status < 500; }

 protected:
  const std::shared_ptr<PLUserSubscription>& subscription() const { return subscription_; }
  // The portal subscription's "portalUrl".
  std::string portalUrl() const;
  // PortalCall::subscriptionUrl for this subscription.
  std::string subscriptionUrl(const std::string& ownPath) const;
  // Whether a call of the transfer may go out: false when `missing` names an id its path lacks, said
  // once per transfer ("Portal call not sent: the transfer names no <missing> (call type N)").
  bool mayBeSent(const AutoDeliveryTransferRequest& transfer, const std::string& missing, RestCallType type) const;
  // PortalCall::send with portalUrl() as the host label.
  std::shared_ptr<RestResponse> send(PortalCall::Method method, const RestRequest& request) const;

 private:
  const std::shared_ptr<PLUserSubscription> subscription_;
  LoggerPtr log_;
};
