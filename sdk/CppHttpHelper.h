#pragma once
// The library's default HTTP helper: one blocking HTTPS/1.1 request per call, for https URLs only.
//
// Each request opens its own TCP connection (directly, or through the request's HTTP proxy with a
// CONNECT tunnel), runs a TLS handshake that sends the server name and checks the server's certificate,
// sends the request with "Connection: close" and reads the answer, then closes everything. The chain
// must end at the provisioned trust anchor (WebApiSettings::trustAnchorFile, first certificate of the
// PEM file), or, when none is provisioned, at a root of the system's CA bundle (said once in the log of
// "CppHttpHelper"). The server certificate must name the URL's host (SSLhelper::checkHostName: DNS
// names, the common name only without any, letter case ignored), also through a proxy.
//
// Reading: the head up to its empty line; then a chunked body to its last chunk, a Content-Length body
// to exactly that length, no body for 1xx, 204 and 304, otherwise everything up to the connection's
// end. The whole request runs within one time limit (HttpRequest::timeout, else defaultTimeout); an
// expired limit fails the operation under way as a time-out.
//
// Errors (what get and post throw):
// - scheme other than https: HttpException "Unsupported protocol: " + the scheme as written;
// - direct connection: TLS context or trust anchor, resolving, connecting: boost::system::system_error
//   (std::runtime_error) "context", "add_certificate_authority", "resolve", "connect" + ": " + reason;
// - on the way to the proxy or in its answer: HttpException "Failed to establish connection to proxy: "
//   + the failure; a proxy status other than 200: std::runtime_error "Response from proxy error";
// - handshake (certificate or host refused), write, read, status line, Content-Length, a body shorter
//   than its length: HttpException "Https start connect error: " + the failure;
// - chunked body: std::invalid_argument "invalid stoul argument", std::out_of_range "stoul argument out
//   of range", HttpException "Http Response length error." (not wrapped).
// An HTTP error status is a normal response. The helper keeps no state between requests; any number of
// threads may send through it at once.

#include <chrono>
#include <string>

#include "sdk/HttpHelper.h"

namespace Plx {

class CppHttpHelper : public HttpHelper {
 public:
  HttpResponse get(const HttpRequest& request) override;
  HttpResponse post(const HttpRequest& request) override;

  // The limit of a request that sets none; set before requests are sent.
  std::chrono::milliseconds defaultTimeout{30000};

 private:
  HttpResponse send(const HttpRequest& request, const std::string& method);
};

}  // namespace Plx
