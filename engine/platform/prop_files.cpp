/*
 * Cuts one entry off the front of a files list per call, trying the separator forms in order of
 * precedence, and returns where the next entry starts.
 */
#include "engine/platform/prop_files.h"

#include <cstring>

namespace {

constexpr char kSeparator[] = "\\\\n";  // backslash, backslash, 'n'
constexpr size_t kSeparatorLength = sizeof kSeparator - 1;

bool starts_with_separator(const char* text) { return strncmp(text, kSeparator, kSeparatorLength) == 0; }

}  // namespace

const char* prop_next_files_entry(const char* text, char* out, int32_t* length) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  const char* end = nullptr;
  size_t skip = kSeparatorLength;
  if (starts_with_separator(text) && (text[kSeparatorLength] == '\0' || starts_with_separator(text + kSeparatorLength))) {
    end = text;
  } else if ((end = strstr(text + 1, kSeparator)) == nullptr) {
    if ((end = strstr(text, "\\n")) != nullptr) {
      skip = 2;
    } else if ((end = strchr(text, '\n')) != nullptr) {
      skip = 1;
    } else {
      end = text + strlen(text);
      skip = 0;
    }
  }
  // For "a.txt" and *length 4, out receives "a.t" and *length becomes 5. The caller must therefore
  // set *length to the buffer size again before the next call.
  const size_t full = static_cast<size_t>(end - text);
  if (out != nullptr && *length > 0) {
    const size_t n = full < static_cast<size_t>(*length - 1) ? full : static_cast<size_t>(*length - 1);
    memcpy(out, text, n);
    out[n] = '\0';
  }
  *length = static_cast<int32_t>(full);
  return end + skip;
}
