#pragma once
// PortalCall: the URL forms of the portal's REST service and the one way a portal call is sent.
//
// URLs: "https://" + a host label + "." + the configured REST server ("rest-server") + the configured
// REST version path ("rest-version") + a path, joined as they are (a server name with a trailing
// slash gives "//"). Session calls put a fixed label first; subscription calls put the portal URL
// name first and again after "portal/" in the path. Both settings are read afresh for every URL, from
// the IJsonConfig registered in the ServiceContainer (std::out_of_range when none is).
//
// The host label decides which server receives the call and its token, and it comes from the portal
// (a subscription's "portalUrl"). So `send` sends only when the label is 1 to 63 ASCII letters, digits
// or hyphens; otherwise it writes an error line and answers status -1 with an error text naming the
// value, exactly as for a call that got no HTTP reply. Ids that go into a path or a query pass
// through rest::percentEncode where the calls build their paths.
#include <memory>
#include <string>

#include "http/RestRequest.h"
#include "http/RestResponse.h"

namespace PortalCall {

// The first host label of the session calls.
constexpr const char* kSessionHostLabel = "api";

enum class Method { get, post, put, del };

// 1 to 63 characters, each an ASCII letter, digit or hyphen.
bool isHostLabel(const std::string& label);

// "https://" + kSessionHostLabel + "." + server + version + path.
std::string sessionUrl(const std::string& path);

// "https://" + portalUrl + "." + server + version + "portal/" + portalUrl + ownPath.
std::string subscriptionUrl(const std::string& portalUrl, const std::string& ownPath);

// Sends the request with the IHttpClientAdapter registered in the ServiceContainer (looked up at each
// call; std::out_of_range when none is) when hostLabel is a valid label; else sends nothing and
// returns status -1 with "invalid portal host label \"<label>\"" as body, the label with its control
// characters escaped (it came from the portal or the page). A call that got no answer (status -1: the
// portal unreachable, or gone in the middle of the call) is a warning line "Portal call failed without
// an answer: " with the URL (rest::maskUrl) and the cause (the response's text, rest::maskBody),
// control characters escaped; once the HTTP module's stop has begun (IHttpClientAdapter::isStopping:
// the call was refused or cut off by the stop) it is the info line "Portal call ended by the
// application's stop: " with the same URL and cause.
std::shared_ptr<RestResponse> send(Method method, const RestRequest& request, const std::string& hostLabel);

}  // namespace PortalCall
