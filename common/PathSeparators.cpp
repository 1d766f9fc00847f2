/*
 * Swaps slashes byte by byte on a copy; UTF-8 multi-byte characters contain no byte below 0x80.
 */
#include "common/PathSeparators.h"

#include <algorithm>

namespace fileops {

std::string toBackslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string toForwardSlashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace fileops
