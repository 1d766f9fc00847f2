/*
 * Copies callback text into an owned string, so the result no longer depends on the callback's
 * buffer.
 */
#include "userlib/exports/Director.h"

#include "userlib/exports/ExportFrame.h"

namespace userlib {

std::string textFromCallback(const char* text) {
  if (text == nullptr) {
    reportNullArgument("null string");
    return std::string();
  }
  return std::string(text);
}

}  // namespace userlib
