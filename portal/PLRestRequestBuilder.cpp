/*
 * Turns a subscription into finished session requests and makes the header object they carry. The
 * three request methods differ in path and call type and share sessionRequest for the rest; the
 * HTTP method is left to the sender. The token is read from the subscription at each call, so a
 * changed token shows in the next request.
 */
#include "portal/PLRestRequestBuilder.h"

#include "common/IVersionChecker.h"
#include "common/WindowsConfigChecker.h"
#include "http/PercentEncode.h"
#include "portal/PLUserSubscription.h"
#include "portal/PortalCall.h"

PLRestRequestBuilder::PLRestRequestBuilder() : PLRestRequestBuilder(std::make_shared<WindowsConfigChecker>()) {}

PLRestRequestBuilder::PLRestRequestBuilder(std::shared_ptr<OSConfigInterface> osConfig)
    : osConfig_(std::move(osConfig)), log_(logger::get_logger("PLRestRequestBuilder")) {}

Json::Value PLRestRequestBuilder::makeHeaders(const std::string& token) {
  Json::Value headers(Json::objectValue);
  headers["Authorization"] = AUTHORIZATION_PREFIX + token;
  // With version 2.4.1, OS version 10.0 and bitness 64 this gives "Tessarin Desktop App/2.4.1
  // (10.0 / 64)".
  headers["User-Agent"] = USER_AGENT_PREFIX + getAppVersion() + " (" + osConfig_->getOsVersion() + " / " +
                          osConfig_->getBitness() + ")";
  headers["Accept"] = "application/json";
  return headers;
}

// The headers go one level down so that a "body" can stand beside them in the same object.
Json::Value PLRestRequestBuilder::makeHead(const std::string& token) {
  Json::Value head(Json::objectValue);
  head["head"] = makeHeaders(token);
  return head;
}

std::string PLRestRequestBuilder::getAppVersion() {
  const std::string version = createVersionChecker()->getCurrentVersion();
  // Without the fallback the User-Agent would have nothing between "App/" and the bracket.
  return version.empty() ? "1.0.0" : version;
}

RestRequest PLRestRequestBuilder::sessionRequest(const std::string& path, const std::string& token,
                                                 RestCallType type) {
  RestRequest request;
  request.url = PortalCall::sessionUrl(path);
  request.json = makeHead(token);
  request.callType = type;
  return request;
}

RestRequest PLRestRequestBuilder::validateTokenRequest(const std::shared_ptr<PLUserSubscription>& subscription) {
  return sessionRequest("session/refresh", subscription->getToken(), VALIDATE_TOKEN);
}

RestRequest PLRestRequestBuilder::readConfigurationRequest(const std::shared_ptr<PLUserSubscription>& subscription) {
  // The id is encoded because it becomes a path segment: a "/" or "?" in it would otherwise change
  // the structure of the URL.
  return sessionRequest("app/config/" + rest::percentEncode(subscription->getAutoDeliveryId()),
                        subscription->getToken(), READ_CONFIGURATION);
}

RestRequest PLRestRequestBuilder::invalidateTokenRequest(const std::shared_ptr<PLUserSubscription>& subscription) {
  return sessionRequest("auth/session", subscription->getToken(), INVALIDATE_TOKEN);
}
