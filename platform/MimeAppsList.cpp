/*
 * Edits the text as a list of lines: it is split into contents and endings, the entries of one key
 * in the defaults groups are found by index, those lines are changed, and the list is joined
 * again. Each line carries its own ending, which is how untouched lines come back unchanged. Both
 * public functions collect the indexes first and edit afterwards, erasing from the last index to
 * the first so that the indexes still to be handled stay valid. No file is read or written here.
 */
#include "platform/MimeAppsList.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

namespace {

const char* const kDefaultsGroup = "[Default Applications]";

// Strips spaces and tabs at both ends; a text of nothing else gives an empty string.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// One line of the file with its ending ("\n", "\r\n" or none for an unterminated last line).
struct Line {
  std::string content;
  std::string ending;
};

// Joining the result gives the text back exactly: "a\r\nb" becomes "a" with ending "\r\n" and "b"
// with no ending. An empty text gives no lines.
std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    Line line;
    if (end == std::string::npos) {
      line.content = text.substr(start);
      start = text.size();
    } else {
      line.content = text.substr(start, end - start);
      line.ending = "\n";
      start = end + 1;
    }
    // A "\r" belongs to the ending only when a "\n" follows it. At the end of an unterminated last
    // line it stays in the content, and terminate deals with it.
    if (!line.ending.empty() && !line.content.empty() && line.content.back() == '\r') {
      line.content.pop_back();
      line.ending = "\r\n";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string joinLines(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += line.content + line.ending;
  return text;
}

// The bracket must be the very first character, so an indented "[" does not start a group.
bool isGroupHeader(const std::string& content) { return !content.empty() && content[0] == '['; }

// The value of the line when it is an entry of `key`.
std::optional<std::string> entryValue(const std::string& content, const std::string& key) {
  const std::size_t equals = content.find('=');
  if (isGroupHeader(content) || equals == std::string::npos) return std::nullopt;
  // The whole trimmed key must match, case included. A commented-out "#key=value" line has the key
  // "#key" and is therefore no entry of "key".
  if (trimmed(content.substr(0, equals)) != key) return std::nullopt;
  return trimmed(content.substr(equals + 1));
}

// Calls `visit` with the index of every entry of `key` in a defaults group, and the value, and returns
// the index of the first defaults group header (nullopt when there is none).
std::optional<std::size_t> forEachDefault(const std::vector<Line>& lines, const std::string& key,
                                          const std::function<void(std::size_t, const std::string&)>& visit) {
  std::optional<std::size_t> firstGroup;
  bool inDefaults = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& content = lines[i].content;
    if (isGroupHeader(content)) {
      // Every header sets the state anew, so a defaults group that appears again later is visited
      // too, while firstGroup keeps the first header's index.
      inDefaults = trimmed(content) == kDefaultsGroup;
      if (inDefaults && !firstGroup) firstGroup = i;
    } else if (inDefaults) {
      if (const auto value = entryValue(content, key)) visit(i, *value);
    }
  }
  return firstGroup;
}

// Empty pieces are dropped, so "a;b", "a;b;" and "a; ;b;" all give the ids a and b.
std::vector<std::string> desktopIds(const std::string& value) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string id = trimmed(value.substr(start, end - start));
    if (!id.empty()) ids.push_back(id);
    start = end + 1;
  }
  return ids;
}

// The ending a new line takes: that of the file's first line, else "\n".
std::string usualEnding(const std::vector<Line>& lines) {
  return lines.empty() || lines.front().ending.empty() ? "\n" : lines.front().ending;
}

// Ends an unterminated line; a "\r" at its end is the start of its "\r\n".
void terminate(Line& line, const std::string& ending) {
  // A line that already has an ending keeps it, even if it differs from the file's usual one.
  if (!line.ending.empty()) return;
  if (!line.content.empty() && line.content.back() == '\r') {
    line.content.pop_back();
    line.ending = "\r\n";
  } else {
    line.ending = ending;
  }
}

}  // namespace

std::string withDefaultApplication(const std::string& text, const std::string& mimeType, const std::string& desktopId) {
  std::vector<Line> lines = splitLines(text);
  const std::string ending = usualEnding(lines);
  const Line entry{mimeType + "=" + desktopId + ";", ending};
  std::vector<std::size_t> entries;
  const auto group = forEachDefault(lines, mimeType, [&](std::size_t i, const std::string&) { entries.push_back(i); });

  if (!entries.empty()) {
    // Going backwards, each erase shifts only lines already dealt with. The first entry is left in
    // place to be rewritten.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (*it != entries.front()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
    lines[entries.front()].content = entry.content;
    // The kept entry may be an unterminated last line; it gets an ending here, and an existing one
    // is kept.
    terminate(lines[entries.front()], ending);
  } else {
    // Without an ending, the old last line would run together with whatever is added after it;
    // this also matters when that line is the group header itself.
    if (!lines.empty()) terminate(lines.back(), ending);
    if (group) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*group + 1), entry);
    } else {
      lines.push_back(Line{kDefaultsGroup, ending});
      lines.push_back(entry);
    }
  }
  return joinLines(lines);
}

std::string withoutDefaultApplication(const std::string& text, const std::string& mimeType,
                                      const std::string& desktopId) {
  std::vector<Line> lines = splitLines(text);
  std::vector<std::pair<std::size_t, std::vector<std::string>>> changed;
  forEachDefault(lines, mimeType, [&](std::size_t i, const std::string& value) {
    std::vector<std::string> ids = desktopIds(value);
    const std::size_t before = ids.size();
    // Every repetition of the id goes, and the other ids keep their order of preference.
    ids.erase(std::remove(ids.begin(), ids.end(), desktopId), ids.end());
    if (ids.size() != before) changed.emplace_back(i, std::move(ids));
  });
  // An unchanged text is returned as it came, so entries with unusual spacing are not rewritten.
  if (changed.empty()) return text;
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    if (it->second.empty()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(it->first));
      continue;
    }
    std::string value;
    for (const auto& id : it->second) value += id + ";";
    // Only the content is replaced, so the line keeps its ending. Taking b out of "k = a; b"
    // leaves "k=a;".
    lines[it->first].content = mimeType + "=" + value;
  }
  return joinLines(lines);
}

}  // namespace platform
