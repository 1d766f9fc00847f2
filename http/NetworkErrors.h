#pragma once
// The three network exceptions of the HTTP client library.

#include <stdexcept>
#include <string>

namespace rest {
namespace net {

class network_error : public std::runtime_error {
 public:
  explicit network_error(const std::string& message) : std::runtime_error("Network error: " + message) {}
};

class connection_error : public std::runtime_error {
 public:
  explicit connection_error(const std::string& message) : std::runtime_error("Connection failed: " + message) {}
};

class ssl_network_error : public std::runtime_error {
 public:
  explicit ssl_network_error(const std::string& message) : std::runtime_error("SSL error: " + message) {}
};

}  // namespace net
}  // namespace rest
