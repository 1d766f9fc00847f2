/*
 * Gives number conversions and lookup failures fixed exception texts. Each conversion hands its
 * name and a lambda to convertWithTexts, which returns the std:: result or rethrows the same
 * exception type with a text built from that name.
 */
#include "platform/RuntimeErrors.h"

#include <stdexcept>

namespace platform {

namespace {

// Runs one std:: conversion and rethrows its failures with the Windows runtime's texts.
template <typename Convert>
auto convertWithTexts(const char* name, Convert convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string("invalid ") + name + " argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range(std::string(name) + " argument out of range");
  }
}

}  // namespace

void throwInvalidMapKey() { throw std::out_of_range("invalid map<K, T> key"); }

void throwInvalidStringPosition() { throw std::out_of_range("invalid string position"); }

// As in std::stoi, a leading number is enough: "12abc" gives 12 and sets `consumed` to 2.
int stoi(const std::string& text, std::size_t* consumed, int base) {
  // The std:: qualifier is needed: a plain stoi here would find this function and recurse without
  // end.
  return convertWithTexts("stoi", [&] { return std::stoi(text, consumed, base); });
}

long long stoll(const std::string& text, std::size_t* consumed, int base) {
  return convertWithTexts("stoll", [&] { return std::stoll(text, consumed, base); });
}

unsigned long stoul(const std::string& text, std::size_t* consumed, int base) {
  return convertWithTexts("stoul", [&] { return std::stoul(text, consumed, base); });
}

unsigned long long stoull(const std::string& text, std::size_t* consumed, int base) {
  return convertWithTexts("stoull", [&] { return std::stoull(text, consumed, base); });
}

double stod(const std::string& text, std::size_t* consumed) {
  return convertWithTexts("stod", [&] { return std::stod(text, consumed); });
}

}  // namespace platform
