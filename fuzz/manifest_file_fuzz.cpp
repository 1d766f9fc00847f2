// A manifest file as the transfer client left it, read by the manifest object of the user process.
// Checks that a read succeeds exactly when the file's text is a JSON object, that a failed read
// neither changes the file when written nor logs the file's text (a marker after it is never logged:
// it can sit inside no value of a text that parses), and that a manifest that was read, given its
// routing keys and written, holds exactly its compact text and, when it was valid UTF-8 (the writer
// turns other bytes into U+FFFD, which can make two names one), reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/FileReader.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "portal/ManifestObject.h"

namespace {

const char* const kMarker = "<<planted-manifest-marker>>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LogLines& log = []() -> fuzz::LogLines& {
    logger::get_logger("ManifestObject")->set_level(logger::trace);
    return fuzz::LogLines::get();
  }();
  log.clear();
  const std::string content = std::string(reinterpret_cast<const char*>(data), size) + kMarker;
  const std::string path = fuzz::Scratch::get().write("manifest.json", content);

  std::string text;
  FileReader(path).read(text, false);
  Json::Value oracle;
  const bool object = JsonValueHelper::parseText(text, oracle, false) && oracle.isObject();

  ManifestObject manifest(path);
  FUZZ_CHECK(manifest.read() == object);
  if (!object) {
    FUZZ_CHECK(!manifest.write());
    FUZZ_CHECK(fuzz::Scratch::get().read("manifest.json") == content);
  } else {
    manifest.setTransferId("1234");
    manifest.setManifestEndpoint("https://endpoint.example/post");
    FUZZ_CHECK(manifest.write());
    ManifestObject again(path);
    FUZZ_CHECK(again.read());
    FUZZ_CHECK(fuzz::Scratch::get().read("manifest.json") == manifest.toString());
    if (fuzz::validUtf8(text)) FUZZ_CHECK(again.getDocument() == manifest.getDocument());
    FUZZ_CHECK(again.isValid());
  }
  FUZZ_CHECK(!log.anyContains(kMarker));
  return 0;
}
