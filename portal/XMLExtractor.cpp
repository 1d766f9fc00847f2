/*
 * Turns a file path into a Base64 media report, using a library handle that lives for one call.
 * The path is widened from UTF-8 on the way in and the report is narrowed back to UTF-8 on the way
 * out, with both conversions going through UTF-16.
 */
#include "portal/XMLExtractor.h"

#include "common/Base64Codec.h"
#include "platform/Utf16Codec.h"
#include "portal/MediaInfoLibrary.h"

namespace {

std::wstring toWide(const std::string& utf8) {
  const std::u16string utf16 = platform::utf8ToUtf16(utf8);
  std::wstring wide;
  wide.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t unit = utf16[i];
    // A surrogate pair becomes one wide character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600. A high surrogate at the very end has no partner and is copied as it is.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < utf16.size()) {
      const char32_t low = utf16[++i];
      wide.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
    } else {
      wide.push_back(static_cast<wchar_t>(unit));
    }
  }
  return wide;
}

std::string fromWide(const wchar_t* text) {
  std::u16string utf16;
  // Null text yields an empty string.
  for (; text != nullptr && *text != 0; ++text) {
    const auto code = static_cast<char32_t>(*text);
    if (code >= 0x10000 && code <= 0x10FFFF) {
      utf16.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      utf16.push_back(code > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(code));
    }
  }
  return platform::utf16ToUtf8(utf16);
}

// Deletes the handle at the end of its scope.
struct Handle {
  // A null value covers both a missing library and a failed create, so extract tests just that.
  Handle(const MediaInfoLibrary::Api* api) : api(api), value(api != nullptr ? api->create() : nullptr) {}
  ~Handle() {
    if (value != nullptr) api->destroy(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  const MediaInfoLibrary::Api* api;
  void* value;
};

}  // namespace

XMLExtractor::XMLExtractor(std::shared_ptr<MediaInfoLibrary> library)
    : library_(std::move(library)), log_(logger::get_logger("XMLExtractor")) {}

std::string XMLExtractor::extract(const std::string& path) {
  std::string result;
  try {
    const MediaInfoLibrary::Api* api = library_ != nullptr ? library_->load() : nullptr;
    const Handle handle(api);
    std::string text;
    if (handle.value == nullptr) {
      text = kUnavailable;
    } else {
      api->option(handle.value, L"Info_Version", L"0.7.70.0");
      api->option(handle.value, L"Output", L"XML");
      api->open(handle.value, toWide(path).c_str());
      // fromWide copies the report, so text stays valid after close and the handle's deletion.
      text = fromWide(api->inform(handle.value, 0));
      api->close(handle.value);
    }
    for (char& c : text)
      if (c == '\r' || c == '\n') c = ' ';
    // result is set last, so an exception in an earlier step leaves it empty.
    if (!text.empty()) result = Base64Codec().encode(text);
  } catch (const std::exception& e) {
    log_->error("exception while extracting xml: ", e.what());
  }
  return result;
}
