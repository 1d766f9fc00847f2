#pragma once
#include <string>

// A one-line English description of an error number for log lines and exception messages:
// "Windows error (<code>) " followed by the system's text for it, or by the fixed fallback text and
// the code of the failure when the system has no text for the number. Never throws.
std::string getWindowsErrorMessage(unsigned code);
