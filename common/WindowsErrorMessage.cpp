#include "common/WindowsErrorMessage.h"

#include <string.h>

#include <cerrno>
#include <climits>

#include "platform/ErrorText.h"

std::string getWindowsErrorMessage(unsigned code) {
  std::string message = "Windows error (" + std::to_string(code) + ") ";
  // Error numbers without a name have no text of their own (strerror_r would only say "Unknown error").
  const bool known = code <= static_cast<unsigned>(INT_MAX) && ::strerrorname_np(static_cast<int>(code)) != nullptr;
  if (known) {
    message += platform::errorText(static_cast<int>(code));
  } else {
    message +=
        "Unknown. Cannot retrieve verbose error information from system. Formatting messgage failed with error code ";
    message += std::to_string(EINVAL);
  }
  return message;
}
