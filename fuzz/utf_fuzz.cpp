// UTF-8 <-> UTF-16 conversion.
//
// Properties: conversion never fails; well-formed UTF-8 survives UTF-16 and back exactly, and
// isWellFormedUtf8 agrees with that round trip; what comes out is always well-formed and converts
// back to itself; UTF-16 without unpaired surrogates survives UTF-8 and back; the UTF-8 and UTF-16 views
// of a file path agree with the codec.

#include <cstdint>
#include <string>

#include "common/FilePath.h"
#include "common/Utf8String.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Utf16Codec.h"

namespace {

bool hasUnpairedSurrogate(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = platform::utf8ToUtf16(bytes);
  const std::string back = platform::utf16ToUtf8(wide);
  FUZZ_CHECK(platform::isWellFormedUtf8(bytes) == (back == bytes));
  FUZZ_CHECK(platform::isWellFormedUtf8(back));
  FUZZ_CHECK(platform::utf8ToUtf16(back) == wide);
  FUZZ_CHECK(fileops::Utf8String(wide).getString() == back);

  // The same bytes read as UTF-16 code units.
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const std::string narrow = platform::utf16ToUtf8(units);
  FUZZ_CHECK(platform::isWellFormedUtf8(narrow));
  if (!hasUnpairedSurrogate(units)) FUZZ_CHECK(platform::utf8ToUtf16(narrow) == units);

  const fileops::FilePath path(bytes);
  FUZZ_CHECK(path.getUtf8String() == back);
  return 0;
}
