#pragma once
// The SDK's error for an invalid transfer setting: a message and the name of the property that failed
// (empty when the failure is not about one property). A transfer that fails to start because of one
// reports it as a TransferError with the message as "error_message" and the property as
// "error_property".

#include <exception>
#include <string>

namespace Plx {

class ValidationException : public std::exception {
 public:
  explicit ValidationException(std::string message) : message_(std::move(message)) {}
  ValidationException(std::string property, std::string message)
      : message_(std::move(message)), property(std::move(property)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;

 public:
  std::string property;
};

}  // namespace Plx
