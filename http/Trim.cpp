/*
 * Trims the caller's string itself and returns it by reference, so a call can stand inside an
 * expression.
 */
#include "http/Trim.h"

namespace rest {

std::string& trim(std::string& text) {
  static const char* const whitespace = " \t\n\v\f\r";
  const auto last = text.find_last_not_of(whitespace);
  if (last == std::string::npos) {
    text.clear();
    return text;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(whitespace));
  return text;
}

}  // namespace rest
