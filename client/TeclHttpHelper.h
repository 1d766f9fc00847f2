#pragma once
// The SDK's HTTP helper for the transfer client: the SDK's own web API calls (the statistics post of a
// finished transfer among them) travel over the client's HTTP module, so they share its proxy detection
// and call logging. Installed in the SDK by the transfer manager.
//
// Each call looks the HTTP module up anew (ServiceContainer::resolve<IHttpClientAdapter>; not
// registered: std::out_of_range "invalid map<K, T> key") and blocks until the module answers. The
// request goes out as the SDK built it: every header it set (names as the SDK stores them, values
// unchanged) and its body bytes unchanged; the call has one attempt, because the SDK runs its own
// retry rule around the helper. A call that got no HTTP answer throws Plx::HttpException with the
// module's failure text, the same signal the SDK's own helper gives, so that rule applies. An answer
// outside 200-299 carries its body as the error text (message). Response header names are lower-cased;
// values keep their case. makeRequest is the SDK's own (its URL parser, then get). Stateless: any number of SDK threads may call at once.

#include "sdk/HttpHelper.h"

class RestResponse;
struct RestRequest;

namespace client {

class TeclHttpHelper : public Plx::HttpHelper {
 public:
  Plx::HttpResponse get(const Plx::HttpRequest& request) override;
  Plx::HttpResponse post(const Plx::HttpRequest& request) override;

  // The REST call for a request (exposed for tests): the URL text, "head" with the headers and
  // "body" with the body parsed as JSON (else as one JSON string) for the module's log and masks, the
  // headers and raw body to send, call type TECL, no retries.
  static RestRequest restCallOf(const Plx::HttpRequest& request);
  // The SDK's response for a module result (see above); throws Plx::HttpException for status -1.
  static Plx::HttpResponse responseOf(const RestResponse& result);
};

}  // namespace client
