// The download-folder whitelist file as the folder detector loads it at start. Checks that nothing
// throws, that the loaded list holds only single-line absolute folders in resolved form, that a file
// which is no JSON object (or null) leaves the list empty and the file untouched, that any other file
// is rewritten so that loading the rewrite gives the same list and keeps the other members, and that
// the line refusing an entry stays one line whatever the entry holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/FilePathOperations.h"
#include "common/FileReader.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "platform/JsonStorableText.h"
#include "portal/PathWhitelistConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LogLines& log = []() -> fuzz::LogLines& {
    ::unsetenv("HOMEDRIVE");
    logger::get_logger("WhitelistConfig")->set_level(logger::trace);
    logger::get_logger("JsonValueHelper")->set_level(logger::error);
    logger::get_logger("FilePathOperations")->set_level(logger::error);
    return fuzz::LogLines::get();
  }();
  log.clear();
  const fuzz::Scratch& scratch = fuzz::Scratch::get();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = scratch.write("DownloadFolderWhitelist.json", input);

  // What the loader reads and how it parses, computed the same way beside it.
  std::string text;
  FileReader(path).read(text, false);
  Json::Value oracle;
  const bool readable = !text.empty() && JsonValueHelper::parseText(text, oracle, false) &&
                        (oracle.isObject() || oracle.isNull());

  PathWhitelistConfig config{fileops::FilePath(path)};
  config.load();
  const std::vector<std::string> paths = config.getPaths();

  FilePathOperations operations;
  for (const std::string& folder : paths) {
    FUZZ_CHECK(PathWhitelistConfig::isFolderAcceptable(folder));
    FUZZ_CHECK(operations.resolvePath(fileops::FilePath(folder)) == folder);
  }
  // A refusal is a line whose message (after the first level tag: a file text logged elsewhere may
  // hold the same words) begins with the refusal's words.
  const std::string refusal = "[WhitelistConfig-ERROR] The specified path ";
  for (const std::string& line : log.lines()) {
    const std::size_t tag = line.find("[WhitelistConfig-");
    if (tag != std::string::npos && line.compare(tag, refusal.size(), refusal) == 0)
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  }

  if (!readable) {
    FUZZ_CHECK(paths.empty());
    FUZZ_CHECK(scratch.read("DownloadFolderWhitelist.json") == input);
    return 0;
  }
  std::size_t texts = 0;
  const Json::Value* list = JsonValueHelper::findMember(oracle, PathWhitelistConfig::WHITELIST_KEY);
  if (list != nullptr && list->isArray())
    for (const Json::Value& entry : *list) texts += entry.isString() ? 1 : 0;
  FUZZ_CHECK(paths.size() <= texts);

  // The rewrite loads to the same list and keeps the other members' names (those the JSON writer can
  // write unchanged).
  Json::Value rewritten;
  FUZZ_CHECK(JsonValueHelper::parseText(scratch.read("DownloadFolderWhitelist.json"), rewritten, false));
  FUZZ_CHECK(rewritten.isObject());
  if (oracle.isObject())
    for (const std::string& name : oracle.getMemberNames())
      if (platform::unstorableReason(name, true, platform::NulInNames::cut).empty()) FUZZ_CHECK(rewritten.isMember(name));
  PathWhitelistConfig again{fileops::FilePath(path)};
  again.load();
  FUZZ_CHECK(again.getPaths() == paths);
  return 0;
}
