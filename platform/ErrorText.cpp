#include "platform/ErrorText.h"

#include <string.h>

namespace platform {

std::string errorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errorNumber);
}

}  // namespace platform
