#pragma once
#include <string>

namespace platform {

// The system's description of an error number (strerror_r).
std::string errorText(int errorNumber);

}  // namespace platform
