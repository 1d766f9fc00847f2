#pragma once
// The SDK's HTTP abstraction for its few calls to the service's web API: a request goes in, the
// response comes out. The library owns one default helper (CppHttpHelper); a host may install its own
// (setHttpHelper, TransferLibrary.h). Callers obtain the helper from the library and never name the
// implementation.
//
// An HTTP error status is not an error here: it comes back as a normal response. Failures are
// exceptions: HttpException for protocol errors, MalformedUrlException for a URL text that does not
// parse (makeRequest). A helper is shared between threads; proxyUrl is read only while requests are
// built and must be set before that.
//
// Header names are compared without regard to letter case and stored in lower case; values are kept
// exactly as given or received (a token such as "Chunked" is compared by its reader, case-insensitively).

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "sdk/Url.h"

namespace Plx {

class HttpException : public std::logic_error {
 public:
  explicit HttpException(const std::string& message) : std::logic_error(message) {}
};

// Names in lower case, values as given; the map keeps them in ascending byte order of the name.
using HttpHeaders = std::map<std::string, std::string>;

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  // Lower-cases the name (C-library mapping) and inserts the pair or replaces the value.
  void setHeader(const std::string& name, const std::string& value);

  Url url;           // the target
  Url proxy;         // an HTTP proxy; empty text means a direct connection
  HttpHeaders headers;
  std::string body;  // empty means no body
  // The longest the whole request may take (connect, handshake, write, read); zero: the helper's own
  // limit. An expired limit fails the request like a broken connection.
  std::chrono::milliseconds timeout{0};
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;

  // Stores one received header, the name lower-cased; a repeated name keeps its last value.
  void parseHeaders(const std::string& name, const std::string& value);
  // The value stored under exactly name (callers pass lower case), or the empty text.
  std::string getHeader(const std::string& name) const;

  uint16_t status = 0;  // 0 until a status line was read
  std::string body;
  std::string message;  // the status line's reason as it follows the code, leading blank included
  HttpHeaders headers;
};

class HttpHelper {
 public:
  virtual ~HttpHelper() = default;
  virtual HttpResponse get(const HttpRequest& request) = 0;
  // A request for the URL text (parsed with Url::parse; no proxy, headers or body), sent with get.
  // proxyUrl is not applied here.
  virtual HttpResponse makeRequest(const std::string& url);
  virtual HttpResponse post(const HttpRequest& request) = 0;

  // The proxy for the library's own web API requests; request builders copy it into
  // HttpRequest::proxy. Empty: no proxy.
  std::string proxyUrl;
};

}  // namespace Plx
