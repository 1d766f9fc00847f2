#pragma once
// The library's default HTTP helper: one blocking HTTPS/1.1 request per call, for https URLs only.
//
// This build checks the scheme ("https" in any case, else HttpException "Unsupported protocol: " +
// the scheme as written) and refuses every request with HttpException "Https start connect error: " +
// "no HTTPS client in this build": the TLS client itself is not part of the library yet. A host that
// needs requests to succeed installs its own helper (setHttpHelper).

#include <string>

#include "sdk/HttpHelper.h"

namespace Plx {

class CppHttpHelper : public HttpHelper {
 public:
  HttpResponse get(const HttpRequest& request) override;
  HttpResponse post(const HttpRequest& request) override;

 private:
  HttpResponse send(const HttpRequest& request, const std::string& method);
};

}  // namespace Plx
