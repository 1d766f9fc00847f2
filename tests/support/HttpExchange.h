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
