// Fuzz target for the SDK's URL parser: any text either parses into a record whose parts are pieces of
// the text (path starting with "/", host free of "/"), or fails with MalformedUrlException.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Plx::Url url;
  url.text.assign(reinterpret_cast<const char*>(data), size);
  try {
    Plx::Url::parse(url);
  } catch (const Plx::MalformedUrlException&) {
    return 0;
  }
  if (url.path.empty() || url.path[0] != '/') std::abort();
  if (url.host.find('/') != std::string::npos) std::abort();
  if (url.text.compare(0, url.scheme.size(), url.scheme) != 0) std::abort();
  if (url.path != "/" && url.text.find(url.path) == std::string::npos) std::abort();
  return 0;
}
