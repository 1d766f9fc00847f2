/*
 * Gives portal calls of one subscription their headers, URLs, sending and failure handling.
 * Derived calls reach the portal through send and pass a reply other than 200 to onFailure, which
 * either publishes the invalid subscription or writes a log line. Token and portal URL name are
 * read from the shared subscription at each use, so a change to it shows in the next call.
 */
#include "portal/ParcelonRestCall.h"

#include "http/RestLogMask.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLRestRequestBuilder.h"
#include "portal/PLUserSubscription.h"

namespace {

// How much of a refusing answer's body a warning shows.
constexpr std::size_t kMaxCauseLength = 200;

}  // namespace

ParcelonRestCall::ParcelonRestCall(std::shared_ptr<PLUserSubscription> subscription)
    : subscription_(std::move(subscription)), log_(logger::get_logger("ParcelonRestCall")) {}

Json::Value ParcelonRestCall::makeHeaders() { return PLRestRequestBuilder().makeHeaders(subscription_->getToken()); }

Json::Value ParcelonRestCall::makeHead() { return PLRestRequestBuilder().makeHead(subscription_->getToken()); }

void ParcelonRestCall::onFailure(const std::shared_ptr<RestResponse>& response) {
  // A null response is given the status of a call without any reply, so both take the same path
  // below.
  const std::int32_t status = response ? response->getStatusCode() : -1;
  // This test must precede the refusal test: 401 and 403 also lie in the 4xx range and would
  // otherwise end as a trace line with no event published.
  if (status == 401 || status == 403) {
    onSubscriptionInvalid();
    return;
  }
  if (status == -1) {
    log_->trace("Rest call failed with code: ", status);  // PortalCall::send warned with its cause
    return;
  }
  // A refusal (4xx: "nothing left to download" at every idle poll, an unknown package) is one of the
  // portal's normal answers; an answer the call cannot use (5xx, a 2xx other than 200) is a fault.
  const bool refusal = status >= 400 && status < 500;
  // A refusal is written only at trace level, so with trace off the masking and cutting of the
  // body are spared.
  if (refusal && !log_->is_enabled(logger::trace)) return;
  std::string cause = response ? rest::maskBody(response->getBody()) : std::string();
  // The cut follows the masking so that the mask works on the whole body. A masked text of 250
  // bytes becomes 200 bytes and three dots.
  if (cause.size() > kMaxCauseLength) cause = cause.substr(0, kMaxCauseLength) + "...";
  const std::string answer = cause.empty() ? std::string() : ", answer: " + cause;
  if (refusal)
    log_->trace("Rest call failed with code: ", status, answer);
  else
    log_->warning("Rest call failed with code: ", status, answer);
}

void ParcelonRestCall::onSubscriptionInvalid() {
  log_->error("Auto-Delivery subscription is invalid");
  ServiceContainer::resolve<IEventNotifier>()->publish(subscription_->toUserCommandMessage(SUBSCRIPTION_INVALID));
}

std::string ParcelonRestCall::portalUrl() const { return subscription_->getPortalSubscription()->getPortalUrl(); }

std::string ParcelonRestCall::subscriptionUrl(const std::string& ownPath) const {
  return PortalCall::subscriptionUrl(portalUrl(), ownPath);
}

std::shared_ptr<RestResponse> ParcelonRestCall::send(PortalCall::Method method, const RestRequest& request) const {
  return PortalCall::send(method, request, portalUrl());
}

bool ParcelonRestCall::mayBeSent(const AutoDeliveryTransferRequest& transfer, const std::string& missing,
                                 RestCallType type) const {
  // Returning here before firstUnsentCallNotice is asked leaves the transfer's single notice
  // unused until a call is really held back.
  if (missing.empty()) return true;
  if (transfer.firstUnsentCallNotice())
    log_->warning("Portal call not sent: the transfer names no ", missing, " (call type ", static_cast<int>(type), ")");
  return false;
}
