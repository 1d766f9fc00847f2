// Setting and taking back the URL scheme's default in a user's mimeapps.list of any content.
//
// Input: the file's text.
//
// Properties:
// - neither edit throws;
// - setting the default is idempotent, and afterwards the defaults groups hold exactly one entry of
//   the type, naming the application's entry alone;
// - setting it keeps every other line's content in its order (the type's old entries in defaults
//   groups go; a defaults group is added when the file had none);
// - taking it back after setting it removes exactly the added entry line;
// - taking it back from a file whose defaults do not name the entry gives the file back unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/MimeAppsList.h"

namespace {

const std::string kType = "x-scheme-handler/tesclient";
const std::string kId = "tessarin-tesclient.desktop";
const std::string kGroup = "[Default Applications]";

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

struct Line {
  std::string content;
  bool terminated;  // followed by "\n"
  bool inDefaults;  // a line of a defaults group (not its header)
  bool typeEntry;   // an entry of kType
};

std::vector<Line> linesOf(const std::string& text) {
  std::vector<Line> lines;
  bool inDefaults = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string content = text.substr(start, end - start);
    if (end < text.size() && !content.empty() && content.back() == '\r') content.pop_back();
    start = end + 1;
    const bool header = !content.empty() && content[0] == '[';
    if (header) inDefaults = trimmed(content) == kGroup;
    const std::size_t equals = content.find('=');
    const bool typeEntry = !header && equals != std::string::npos && trimmed(content.substr(0, equals)) == kType;
    lines.push_back({content, end < text.size(), inDefaults && !header, typeEntry});
  }
  return lines;
}

bool namesId(const std::string& content) {
  const std::string value = content.substr(content.find('=') + 1);
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    if (trimmed(value.substr(start, end - start)) == kId) return true;
    start = end + 1;
  }
  return false;
}

// A line's content as it compares: an unterminated last line may get its "\n", and then a "\r" at its
// end becomes part of the line's ending.
std::string compared(const Line& line) {
  std::string content = line.content;
  if (!line.terminated && !content.empty() && content.back() == '\r') content.pop_back();
  return content;
}

// The contents of the lines that are not the type's defaults.
std::vector<std::string> otherLines(const std::vector<Line>& lines) {
  std::vector<std::string> contents;
  for (const Line& line : lines)
    if (!(line.inDefaults && line.typeEntry)) contents.push_back(compared(line));
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<Line> original = linesOf(text);

  const std::string set = platform::withDefaultApplication(text, kType, kId);
  FUZZ_CHECK(platform::withDefaultApplication(set, kType, kId) == set);
  const std::vector<Line> setLines = linesOf(set);
  std::size_t entries = 0;
  for (const Line& line : setLines)
    if (line.inDefaults && line.typeEntry) {
      ++entries;
      FUZZ_CHECK(line.content == kType + "=" + kId + ";");
    }
  FUZZ_CHECK(entries == 1);

  std::vector<std::string> kept = otherLines(original);
  bool hadGroup = false;
  // (a header starts its line: " [Default Applications]" is no header)
  for (const Line& line : original)
    hadGroup = hadGroup || (!line.content.empty() && line.content[0] == '[' && trimmed(line.content) == kGroup);
  if (!hadGroup) kept.push_back(kGroup);
  FUZZ_CHECK(otherLines(setLines) == kept);

  std::vector<std::string> back;
  for (const Line& line : linesOf(platform::withoutDefaultApplication(set, kType, kId)))
    back.push_back(compared(line));
  FUZZ_CHECK(back == otherLines(setLines));

  bool named = false;
  for (const Line& line : original) named = named || (line.inDefaults && line.typeEntry && namesId(line.content));
  if (!named) FUZZ_CHECK(platform::withoutDefaultApplication(text, kType, kId) == text);
  return 0;
}
