#pragma once
// The SDK's parsed URL record and its parser, for "http" and "https" URLs of the service's web API and
// of HTTP proxies.
//
// The caller fills `text` (and starts `port` at 0), then calls parse, which fills scheme, host, port
// and path or throws MalformedUrlException. Works on the caller's record only.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Plx {

class MalformedUrlException : public std::exception {
 public:
  explicit MalformedUrlException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct Url {
  std::string text;    // the URL as given
  std::string scheme;  // before "://", case kept
  std::string host;    // without port; an IPv6 literal without its brackets
  uint16_t port = 0;   // from the text, else 80 for http and 443 for https (any case), else unchanged
  std::string path;    // from the first "/" after the host to the end (query included), else "/"

  // Splits text. Throws MalformedUrlException with
  //   "'://' not found in input: " + text  when there is no "://";
  //   "invalid port number: " + port text  when the text after the host's ":" is not a whole decimal
  //                                        number (strtol rules: leading blanks and a sign allowed)
  //                                        from 0 to 65535;
  //   "invalid IPv6 address: " + authority when a "[" has no closing "]" or is followed by something
  //                                        other than ":" and a port.
  static void parse(Url& url);
};

}  // namespace Plx
