// A manifest file as the transfer client left it, read by the manifest object of the user process.
// Checks that a read succeeds exactly when the file's text is a JSON object, that a failed read
// neither changes the file when written nor logs the file's text (a marker after it is never logged:
// it can sit inside no value of a text that parses), and that a manifest that was read, given its
// routing keys and written, holds exactly its compact text and, when it was valid UTF-8 (the writer
// turns other bytes into U+FFFD, which can make two names one), reads back to the same document.
// The getters then run over whatever was read: a key taken from the input reads as its text or as
// empty text and is present afterwards (a missing one as null, nothing else changed), and a manifest
// that was never read stays unwritten however it was tested.
#include <algorithm>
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

void readEveryGetter(ManifestObject& manifest, const std::string& key) {
  const Json::Value before = manifest.getDocument();
  const Json::Value* member = before.isObject() ? before.find(key.data(), key.data() + key.size()) : nullptr;
  const std::string text = manifest.getString(key);
  FUZZ_CHECK(text == (member && member->isString() ? member->asString() : std::string()));
  const Json::Value after = manifest.getDocument();
  FUZZ_CHECK(after.isObject() && after.isMember(key));
  FUZZ_CHECK(after[key] == (member ? *member : Json::Value()));
  FUZZ_CHECK(after.size() == (before.isObject() ? before.size() : 0u) + (member ? 0u : 1u));
  const bool completed = manifest.isCompleted();
  FUZZ_CHECK(completed == (manifest.getString("status") == "COMPLETED"));
  FUZZ_CHECK(manifest.isValid() == !manifest.getManifestEndpoint().empty());
  (void)manifest.getManifestToken();
  FUZZ_CHECK(!manifest.toString().empty() && manifest.toString().back() == '\n');
}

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
  readEveryGetter(manifest, std::string(content, 0, std::min<std::size_t>(size, 16)));
  if (!object) FUZZ_CHECK(!manifest.write());
  FUZZ_CHECK(!log.anyContains(kMarker));
  return 0;
}
