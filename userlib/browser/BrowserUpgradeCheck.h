#pragma once
// BrowserUpgradeCheck: which websocket opening requests the browser websocket server lets become a
// session. Only the portal's pages may talk to the user process: a request is admitted when its
// Origin header is one of the allowed origins and its Host header names this machine's loopback
// interface, so that neither another web site nor a name that an attacker's DNS points at 127.0.0.1
// (DNS rebinding) reaches the session handshake.
//
// Origins (RFC 6454 form, the browser's own): scheme "://" host, optionally ":" port; no user, path,
// query or blank. Scheme and host compare without regard to ASCII case; a port equal to the scheme's
// default (http 80, https 443) counts as none. An allowed origin has the same form, and its host may
// be "*." + domain, which stands for every subdomain of the domain (not the domain itself). "null",
// an empty or missing Origin and any text off that form are refused.
//
// Hosts: "localhost", an IPv4 address of 127.0.0.0/8 or the IPv6 loopback address in brackets, each
// optionally followed by ":" and a port of digits; nothing else.
//
// A plain value: built once, then only read, from any thread. Nothing throws but std::bad_alloc.

#include <string>
#include <vector>

class BrowserUpgradeCheck {
 public:
  // Entries off the form are left out; `refused` (when given) receives them.
  explicit BrowserUpgradeCheck(const std::vector<std::string>& allowedOrigins,
                               std::vector<std::string>* refused = nullptr);

  bool originAllowed(const std::string& origin) const;
  static bool hostIsLocal(const std::string& host);

 private:
  struct Origin {
    std::string scheme;
    std::string host;  // lower case; without "*." for a pattern of subdomains
    std::string port;  // "" for the scheme's default
    bool subdomains = false;
  };
  // false when `text` is off the form; `pattern` allows "*." before the host.
  static bool parse(const std::string& text, bool pattern, Origin& out);

  std::vector<Origin> allowed_;
};
