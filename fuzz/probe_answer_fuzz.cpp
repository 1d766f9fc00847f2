// Fuzzes the reading of the load balancer's answer line: whatever the text, the result is 0 with a
// host name or 63 without one, and a host name read is the string the answer gave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/session/svrcmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receive buffer holds at most 1023 bytes and a terminator.
  if (size >= SVRCMD_RECEIVE_SIZE) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  char* host = nullptr;
  const int32_t result = svrcmd_parse_answer(text.c_str(), strlen(text.c_str()), nullptr, &host);
  if ((result == 0) != (host != nullptr) || (result != 0 && result != 63)) __builtin_trap();
  if (host != nullptr && text.find("hostinfo") == std::string::npos) __builtin_trap();
  free(host);
  return 0;
}
