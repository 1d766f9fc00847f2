#pragma once
// Small helpers for tests that script an HTTP server: a canned answer and the body of a received
// request.

#include <string>

// "HTTP/1.1 <status> X" with a Content-Length, any extra header lines (each ending in CRLF), the body.
inline std::string httpAnswer(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

// What follows the head of a received request; empty when the head has not ended.
inline std::string requestBody(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// The path and query of a request target: an absolute-form target ("https://host:443/p?q", as clients
// send inside a proxy tunnel) reduced to "/p?q" ("/" when it names no path); any other target as it is.
inline std::string originForm(const std::string& target) {
  const auto scheme = target.find("://");
  if (scheme == std::string::npos || target.find('/') < scheme) return target;
  const auto path = target.find('/', scheme + 3);
  return path == std::string::npos ? "/" : target.substr(path);
}
