// The upload check of the page's file lists (portal/FileInjectionDetector.h) over any sequence of the
// user's selections, deletions the page reports, and upload requests of any content, from pages of
// any id.
//
// Properties, against a model of the ring (one entry per page, oldest first, at most the capacity):
// - a request whose content is a JSON object with a non-empty "files" text, with no NUL and no name
//   the transfer reads longer than its path buffer, is "accepted" exactly when every one of its lines
//   and every name the transfer's reader takes from it is in the page's recorded selection, else
//   "injected" with exactly those that are not, ascending and once each; any other content is
//   "refused", never accepted;
// - a path holding a NUL is never accepted, in a request or alone, even when a selection held it;
// - a selection or deletion of one page never changes another page's entry (beyond the ring's drop of
//   the oldest when full);
// - every log line the detector writes is one line, whatever the page's ids and texts hold.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/SessionMessage.h"
#include "portal/FileInjectionDetector.h"
#include "engine/platform/prop_files.h"
#include "portal/MessageParser.h"

namespace {

using PathSet = std::set<std::string>;

// The ring as the detector's contract gives it.
class Model {
 public:
  explicit Model(std::size_t capacity) : capacity_(capacity) {}
  void merge(const std::string& page, const std::vector<std::string>& paths) {
    if (capacity_ == 0) return;
    auto entry = find(page);
    if (entry == ring_.end()) {
      if (ring_.size() == capacity_) ring_.pop_front();
      ring_.emplace_back(page, PathSet());
      entry = std::prev(ring_.end());
    }
    entry->second.insert(paths.begin(), paths.end());
  }
  void erase(const std::string& page, const std::vector<std::string>& paths) {
    const auto entry = find(page);
    if (entry == ring_.end()) return;
    for (const auto& path : paths) entry->second.erase(path);
  }
  PathSet selection(const std::string& page) const {
    for (const auto& entry : ring_)
      if (entry.first == page) return entry.second;
    return {};
  }

 private:
  std::deque<std::pair<std::string, PathSet>>::iterator find(const std::string& page) {
    return std::find_if(ring_.begin(), ring_.end(), [&](const auto& entry) { return entry.first == page; });
  }
  std::size_t capacity_;
  std::deque<std::pair<std::string, PathSet>> ring_;
};

// A short text of the input, often one of a few so that selections and requests meet.
std::string text(FuzzedDataProvider& input, const std::vector<std::string>& usual) {
  if (input.ConsumeBool()) return usual[input.ConsumeIntegralInRange<std::size_t>(0, usual.size() - 1)];
  return input.ConsumeRandomLengthString(24);
}

// The lines a request's "files" text names, or nothing when the content is no such request.
bool requestedLines(const std::string& content, PathSet& lines) {
  Json::Value root;
  if (!JsonValueHelper::parseText(content, root, false) || !root.isObject()) return false;
  const Json::Value* files = JsonValueHelper::findMember(root, MessageParser::FILES_KEY);
  if (files == nullptr || !files->isString() || files->asString().empty()) return false;
  const std::string text = files->asString();
  if (text.find('\0') != std::string::npos) return false;
  lines = MessageParser::cutLines(text);
  // As the session's copy of the properties holds it: each CR or LF, with an LF right after it, written
  // as the separator backslash, backslash, 'n'.
  std::string copied;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      copied += text[i];
      continue;
    }
    copied += "\\\\n";
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  std::int32_t length = 0;
  for (const char *at = copied.c_str(), *next; (next = prop_next_files_entry(at, nullptr, &length)) != nullptr; at = next) {
    if (static_cast<std::size_t>(length) > BaseInjectionDetector::kLongestTransferPath) return false;
    if (length > 0) lines.emplace(at, static_cast<std::size_t>(length));
  }
  return true;
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The selection a check compares with: the recorded one without its paths holding a NUL.
PathSet comparable(PathSet recorded) {
  for (auto it = recorded.begin(); it != recorded.end();) it = holdsNul(*it) ? recorded.erase(it) : std::next(it);
  return recorded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  fuzz::LogLines::get().clear();
  logger::get_logger("FileInjectionDetector")->set_level(logger::trace);
  const std::size_t capacity = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  FileInjectionDetector detector(static_cast<std::uint32_t>(capacity));
  Model model(capacity);
  const std::vector<std::string> pages = {"page-1", "page-2", "", "p\nFORGED", std::string("p\0q", 3)};
  const std::vector<std::string> paths = {"/data/a.txt", "/data/b.txt", "/Data/a.txt", "/data//a.txt", "/data/a.txt\r",
                                          "C:\\x\\y.txt", "", "/data/notes\\new.txt", std::string("/data/a.txt\0/b", 14),
                                          "/data/" + std::string(1100, 'n')};
  for (int step = 0; step < 32 && input.remaining_bytes() > 0; ++step) {
    const std::string page = text(input, pages);
    std::vector<std::string> chosen;
    for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) chosen.push_back(text(input, paths));
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        detector.recordSelection(page, chosen);
        model.merge(page, chosen);
        break;
      case 1: {  // the page's "filesdeletedevent", well formed
        Json::Value content;
        content["filelist"] = Json::Value(Json::arrayValue);
        for (const auto& path : chosen)
          if (fuzz::validUtf8(path)) content["filelist"].append(Json::Value(Json::objectValue))["path"] = path;
        detector.onFilesDeleted(JsonValueHelper::compactText(content), page);
        // The page's JSON is UTF-8: a path that is not would not reach the detector as it was chosen.
        std::vector<std::string> erased;
        for (const auto& path : chosen)
          if (!path.empty() && fuzz::validUtf8(path)) erased.push_back(path);
        model.erase(page, erased);
        break;
      }
      case 2: {  // an upload request naming lines, or of any content
        MessagingService::SessionMessage request;
        request.originator = page;
        request.messageid = text(input, {"m-1", "m\nFORGED"});
        if (input.ConsumeBool()) {
          std::string lines;
          for (std::size_t i = 0; i < chosen.size(); ++i) lines += (i ? "\n" : "") + chosen[i];
          Json::Value content;
          content[MessageParser::FILES_KEY] = lines;
          request.content = JsonValueHelper::compactText(content);
        } else {
          request.content = input.ConsumeRandomLengthString(200);
        }
        const InjectionCheck check = detector.findInjectedEntries(request);
        PathSet requested;
        if (!requestedLines(request.content, requested)) {
          FUZZ_CHECK(check.isRefused());
          break;
        }
        FUZZ_CHECK(!check.isRefused());
        const PathSet recorded = comparable(model.selection(page));
        // Alone, as the size and metadata replies ask: one holding a NUL is always reported.
        for (const std::string& path : chosen)
          FUZZ_CHECK(detector.findInjectedFiles(page, {path}).empty() == (recorded.count(path) == 1));
        std::vector<std::string> missing;
        std::set_difference(requested.begin(), requested.end(), recorded.begin(), recorded.end(),
                            std::back_inserter(missing));
        FUZZ_CHECK(check.isAccepted() == missing.empty());
        FUZZ_CHECK(check.paths() == missing);
        break;
      }
      default:  // the page's deletion report of any content: what it erases is the detector's to say
        detector.onFilesDeleted(input.ConsumeRandomLengthString(120), "a page no other step names, being long");
        break;
    }
    for (const auto& page : pages) FUZZ_CHECK(detector.getSelection(page) == model.selection(page));
  }
  for (const std::string& line : fuzz::LogLines::get().lines())
    for (const char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}
