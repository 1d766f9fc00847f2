/*
 * Sends the session calls of a subscription: each method has the builder make a complete request,
 * passes it at once to PortalCall::send and returns the response unchanged. Status codes are not
 * looked at here, so a refused token comes back as an ordinary response for the caller to check.
 */
#include "portal/PLRestClient.h"

#include "portal/PLRestRequestBuilder.h"
#include "portal/PortalCall.h"

PLRestClient::PLRestClient() : PLRestClient(std::make_shared<PLRestRequestBuilder>()) {}

// The builder must not be null, as each call uses it unchecked.
PLRestClient::PLRestClient(std::shared_ptr<PLRestRequestBuilder> builder)
    : builder_(std::move(builder)), log_(logger::get_logger("PLRestClient")) {}

PLRestClient::~PLRestClient() = default;

std::shared_ptr<RestResponse> PLRestClient::validateToken(const std::shared_ptr<PLUserSubscription>& subscription) {
  return PortalCall::send(PortalCall::Method::get, builder_->validateTokenRequest(subscription),
                          PortalCall::kSessionHostLabel);
}

std::shared_ptr<RestResponse> PLRestClient::readConfiguration(
    const std::shared_ptr<PLUserSubscription>& subscription) {
  return PortalCall::send(PortalCall::Method::get, builder_->readConfigurationRequest(subscription),
                          PortalCall::kSessionHostLabel);
}

// The token to end travels only in the Authorization header; the path names no session.
std::shared_ptr<RestResponse> PLRestClient::invalidateToken(const std::shared_ptr<PLUserSubscription>& subscription) {
  return PortalCall::send(PortalCall::Method::del, builder_->invalidateTokenRequest(subscription),
                          PortalCall::kSessionHostLabel);
}
