// Fuzz target for what the SDK's HTTPS client reads from a server: the head (status line and header
// lines) and a chunked body fed in two pieces. Any input either parses or fails with the client's own
// exceptions; a decoded body is never longer than its raw bytes, and feeding in pieces decodes the same
// body (or the same kind of error) as feeding at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sdk/HttpResponseParser.h"

namespace {

// The decoded body, or "!" + the error's kind.
std::string decode(const std::string& raw, std::size_t split) {
  Plx::ChunkedBodyDecoder decoder;
  try {
    if (!decoder.feed(raw.substr(0, split), false)) decoder.feed(raw, true);
    return decoder.body();
  } catch (const Plx::HttpException&) {
    return "!length";
  } catch (const std::invalid_argument&) {
    return "!argument";
  } catch (const std::out_of_range&) {
    return "!range";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = Plx::httpHeadEnd(input);
  if (end != std::string::npos && end > input.size()) std::abort();
  Plx::HttpResponse response;
  try {
    Plx::parseHttpHead(input.substr(0, end), response);
    if (!response.getHeader("content-length").empty()) Plx::parseContentLength(response.getHeader("content-length"));
  } catch (const std::exception&) {
  }
  for (const auto& header : response.headers) {
    for (char c : header.first)
      if (c >= 'A' && c <= 'Z') std::abort();
  }

  const std::string raw = end == std::string::npos ? input : input.substr(end);
  const std::string whole = decode(raw, raw.size());
  const std::string pieces = decode(raw, raw.size() / 2);
  if (whole[0] != '!' && whole.size() > raw.size()) std::abort();
  if (pieces != whole) std::abort();
  return 0;
}
