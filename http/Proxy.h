#pragma once
// Proxy::Proxy: the proxy that the user's settings prescribe for one address: its kind, its address
// text and that address split into host and port. Made by the proxy detectors; shared with the callers.

#include <cstdint>
#include <string>

namespace Proxy {

class Proxy {
 public:
  enum Kind : std::int32_t { autoDetect = 1, autoConfig = 2, manual = 3, none = 4 };

  std::int32_t port() const { return port_; }
  std::int32_t kind() const { return kind_; }
  void setKind(std::int32_t kind) { kind_ = kind; }

  // The host and the url as narrow text: the low eight bits of each UTF-16 code unit.
  std::string hostText() const;
  std::string urlText() const;
  const std::u16string& host() const { return host_; }
  const std::u16string& url() const { return url_; }
  std::string scheme() const { return scheme_; }

  // "auto-detect", "auto-config", "manual", "no proxy", or "unknown" for any other kind.
  std::string kindName() const;

  // Stores text as the url and splits it: an optional "scheme://" and "user:password@" are passed
  // over; the host runs to the first ":" or "/" after them; the port is the decimal number after that
  // ":" (leading blanks skipped, reading stops at the first non-digit), or, without ":", the number
  // the text itself starts with; 0 when there is none.
  void setUrl(const std::u16string& text);

  // Puts the scheme and "://" in front of a url that does not name a scheme of its own.
  void normalizeUrl();

 private:
  std::int32_t port_ = 0;
  std::u16string host_;
  std::int32_t kind_ = 0;
  std::u16string url_;
  std::string scheme_ = "http";
};

}  // namespace Proxy
