#include "sdk/CppHttpHelper.h"

#include <cctype>

namespace Plx {
namespace {

bool isHttps(const std::string& scheme) {
  static const std::string kHttps = "HTTPS";
  if (scheme.size() != kHttps.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(scheme[i])) != kHttps[i]) return false;
  }
  return true;
}

}  // namespace

HttpResponse CppHttpHelper::get(const HttpRequest& request) { return send(request, "GET"); }

HttpResponse CppHttpHelper::post(const HttpRequest& request) { return send(request, "POST"); }

HttpResponse CppHttpHelper::send(const HttpRequest& request, const std::string&) {
  if (!isHttps(request.url.scheme)) throw HttpException("Unsupported protocol: " + request.url.scheme);
  throw HttpException("Https start connect error: no HTTPS client in this build");
}

}  // namespace Plx
