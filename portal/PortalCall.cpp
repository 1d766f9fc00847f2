/*
 * Builds portal URLs from the current configuration and sends portal requests through the
 * registered HTTP client. The URL functions only join texts; send checks the host label before it
 * looks up the client, then logs a call that got no answer and still hands the response back.
 */
#include "portal/PortalCall.h"

#include "config/IJsonConfig.h"
#include "http/IHttpClientAdapter.h"
#include "http/RestLogMask.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"

namespace PortalCall {

namespace {

// Nothing is checked or separated here: the label goes in as given, so callers must pass send the
// same label they built the URL with.
std::string hostAndVersion(const std::string& label) {
  const IJsonConfig* config = ServiceContainer::resolve<IJsonConfig>();
  return "https://" + label + "." + config->getRestServer() + config->getRestVersion();
}

std::shared_ptr<RestResponse> sendNow(IHttpClientAdapter& client, Method method, const RestRequest& request) {
  switch (method) {
    case Method::get:
      return client.get(request);
    case Method::post:
      return client.post(request);
    case Method::put:
      return client.put(request);
    case Method::del:
      break;
  }
  // Method::del breaks out of the switch to this line, so every path returns a response.
  return client.del(request);
}

}  // namespace

bool isHostLabel(const std::string& label) {
  // 63 characters is the DNS limit for one label. A dot is refused too, so the text cannot add
  // further labels to the host name.
  if (label.empty() || label.size() > 63) return false;
  for (unsigned char c : label)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string sessionUrl(const std::string& path) { return hostAndVersion(kSessionHostLabel) + path; }

std::string subscriptionUrl(const std::string& portalUrl, const std::string& ownPath) {
  // No slash is added, so the version must end with one and ownPath must begin with one for the
  // segments to stay apart.
  return hostAndVersion(portalUrl) + "portal/" + portalUrl + ownPath;
}

std::shared_ptr<RestResponse> send(Method method, const RestRequest& request, const std::string& hostLabel) {
  if (!isHostLabel(hostLabel)) {
    auto refused = std::make_shared<RestResponse>();
    refused->setBody("invalid portal host label \"" + logger::escaped(hostLabel) + "\"");
    logger::get_logger("PortalCall")->error("Portal call not sent: ", refused->getBody());
    return refused;
  }
  IHttpClientAdapter* client = ServiceContainer::resolve<IHttpClientAdapter>();
  std::shared_ptr<RestResponse> response = sendNow(*client, method, request);
  // A null response and status -1 are treated alike; an HTTP error status is an answer and is left
  // to the caller without a log line.
  if (!response || response->getStatusCode() == -1) {
    // No answer at all: the portal could not be reached, or it went away in the middle of the call. A
    // call refused or cut off because the application is stopping is the normal end of a call.
    const std::string cause = response ? response->getBody() : std::string("no response");
    const std::string shown = cause.empty() ? std::string("no cause given") : rest::maskBody(cause);
    const logger::ptr log = logger::get_logger("PortalCall");
    if (!client->isStopping())
      log->warning("Portal call failed without an answer: ", logger::escaped(rest::maskUrl(request.url)), ": ", shown);
    else if (log->is_enabled(logger::info))
      log->info("Portal call ended by the application's stop: ", logger::escaped(rest::maskUrl(request.url)), ": ",
                shown);
  }
  return response;
}

}  // namespace PortalCall
