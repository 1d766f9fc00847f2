// The content of a page message as the request checks read it (its destination folder and file
// lines, its "filelist"). Checks that nothing throws, that content which is not a JSON object answers
// nothing, that the lines are exactly the pieces between line feeds (an empty last piece dropped),
// that every "filelist" path is a non-empty text, and that the content never reaches a log line: a
// marker after the text is never logged (it can sit inside no value of content that parses).
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "portal/FileListParser.h"

namespace {

const char* const kMarker = "<<planted-content-marker>>";

// The pieces std::getline gives: the same rule, written another way.
std::set<std::string> referenceLines(const Json::Value& root, const char* key) {
  std::set<std::string> lines;
  const Json::Value* member = JsonValueHelper::findMember(root, key);
  if (member == nullptr || !member->isString()) return lines;
  std::istringstream in(member->asString());
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LogLines& log = []() -> fuzz::LogLines& {
    logger::get_logger("MessageParser")->set_level(logger::trace);
    logger::get_logger("JsonValueHelper")->set_level(logger::trace);
    return fuzz::LogLines::get();
  }();
  log.clear();
  const std::string content = std::string(reinterpret_cast<const char*>(data), size) + kMarker;

  const FileListParser parser(content);
  Json::Value oracle;
  const bool parsed = JsonValueHelper::parseText(content, oracle, false);
  FUZZ_CHECK(parser.isValid() == (parsed && oracle.isObject()));
  if (!parser.isValid()) {
    FUZZ_CHECK(parser.getDestinationDir().empty() && parser.getFiles().empty() && parser.getFileList().empty());
  }
  if (!parsed) FUZZ_CHECK(parser.getRoot().isNull());
  const Json::Value truth = parsed ? oracle : Json::Value();
  FUZZ_CHECK(parser.getDestinationDir() == referenceLines(truth, MessageParser::DESTINATION_DIR_KEY));
  FUZZ_CHECK(parser.getFiles() == referenceLines(truth, MessageParser::FILES_KEY));
  for (const std::string& path : parser.getFileList()) FUZZ_CHECK(!path.empty());

  FUZZ_CHECK(!log.anyContains(kMarker));
  if (!parsed) {
    const std::vector<std::string> lines = log.lines();
    FUZZ_CHECK(lines.size() == 1 && lines[0].find("**msg redacted**") != std::string::npos);
  }
  return 0;
}
