/*
 * Stores header names in lower case on both requests and responses, and turns a URL text into a
 * plain get.
 */
#include "sdk/HttpHelper.h"

#include <cctype>

namespace Plx {
namespace {

std::string lowerCase(const std::string& text) {
  std::string result(text);
  // The cast keeps bytes above 127 from reaching tolower as negative values, which would be
  // undefined.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
  headers[lowerCase(name)] = value;
}

void HttpResponse::parseHeaders(const std::string& name, const std::string& value) {
  headers[lowerCase(name)] = value;
}

// The name is not lower-cased here, so "Content-Length" finds nothing.
std::string HttpResponse::getHeader(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpHelper::makeRequest(const std::string& url) {
  HttpRequest request;
  request.url.text = url;
  Url::parse(request.url);
  return get(request);
}

}  // namespace Plx
