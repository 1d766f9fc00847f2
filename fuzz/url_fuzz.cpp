// URLs: parsing, the plain and encoded text forms, the request target, and percent-encoding.
//
// Properties:
// - parsing fails only with the documented std::invalid_argument / std::out_of_range errors;
// - the plain text form parses back to the same parts (scheme, host, port, path, query, request
//   target), and rebuilding that gives the same text again;
// - the encoded form parses to a URL whose path is the path encoded with its escapes kept, and which
//   decodes back to the original path when that holds no "%";
// - decode(encode(text)) is the text for both character sets, and encoding leaves only letters, digits,
//   the set's characters and "%" with two uppercase hexadecimal digits;
// - encoding with escapes kept leaves only those characters and escapes, changes nothing when applied
//   again, and is plain encoding for a text without "%".

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "http/Url.h"

namespace {

bool parse(const std::string& text, rest::url& out) {
  try {
    out = rest::url::fromString(text);
    return true;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return false;
}

bool sameParts(const rest::url& a, const rest::url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && a.path() == b.path() &&
         a.rawQuery() == b.rawQuery() && a.queryParameters() == b.queryParameters() &&
         a.requestTarget() == b.requestTarget() && a.isSecure() == b.isSecure();
}

bool isHex(char c, bool lowerToo) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (lowerToo && c >= 'a' && c <= 'f');
}

// Only letters, digits, the set's characters and "%" with two hexadecimal digits (upper-case unless
// lowerToo, where an escape of the input may have stayed).
void checkEncodedShape(const std::string& encoded, const char* set, bool lowerToo) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encoded.size() && isHex(encoded[i + 1], lowerToo) && isHex(encoded[i + 2], lowerToo));
      i += 2;
    } else {
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c != '\0' && std::string(set).find(c) != std::string::npos));
    }
  }
}

void checkEncoding(const std::string& text, const char* set) {
  const std::string encoded = rest::url::encode(text, set);
  checkEncodedShape(encoded, set, false);
  FUZZ_CHECK(rest::url::decode(encoded) == text);

  const std::string kept = rest::url::encodeKeepingEscapes(text, set);
  checkEncodedShape(kept, set, true);
  FUZZ_CHECK(rest::url::encodeKeepingEscapes(kept, set) == kept);
  if (text.find('%') == std::string::npos) FUZZ_CHECK(kept == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkEncoding(text, rest::url::pathSet);
  checkEncoding(text, rest::url::querySet);
  try {
    (void)rest::url::decode(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }

  rest::url parsed;
  if (!parse(text, parsed)) return 0;
  rest::url copy = parsed;
  const std::string plain = copy.text();
  rest::url again;
  FUZZ_CHECK(parse(plain, again));
  // Parsing trims the whole text, so a path that ends in a blank (before an empty query) keeps it only
  // once: the rebuilt text ends with the path, and the next parse trims it.
  const bool endsInBlank = plain.find_last_not_of(" \t\n\v\f\r") + 1 != plain.size();
  if (!endsInBlank) FUZZ_CHECK(sameParts(parsed, again));
  rest::url twice = again;
  FUZZ_CHECK(twice.text() == again.text());

  rest::url forEncoding = parsed;
  const std::string encoded = forEncoding.encodedText();
  rest::url fromEncoded;
  FUZZ_CHECK(parse(encoded, fromEncoded));
  FUZZ_CHECK(fromEncoded.path() == rest::url::encodeKeepingEscapes(parsed.path(), rest::url::pathSet));
  if (parsed.path().find('%') == std::string::npos) FUZZ_CHECK(rest::url::decode(fromEncoded.path()) == parsed.path());
  FUZZ_CHECK(fromEncoded.host() == parsed.host() && fromEncoded.port() == parsed.port());
  return 0;
}
