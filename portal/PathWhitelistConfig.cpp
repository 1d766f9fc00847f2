/*
 * Keeps the list of permitted download folders in memory and in a JSON file. load runs readFile,
 * parse and applyConfig; addPath changes the list directly. Both end in setListInRoot and then
 * store, in that order, because store writes root_ and not paths_. root_ also carries the file's
 * other members from load to the next write.
 */
#include "portal/PathWhitelistConfig.h"

#include <algorithm>
#include <utility>

#include "common/FileReader.h"
#include "logging/LogText.h"
#include "platform/AtomicFileReplace.h"
#include "platform/ErrorText.h"
#include "platform/JsonStorableText.h"

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

PathWhitelistConfig::PathWhitelistConfig(fileops::FilePath file)
    : log_(logger::get_logger("WhitelistConfig")), file_(std::move(file)) {}

bool PathWhitelistConfig::isFolderAcceptable(const std::string& folder) {
  // A static object serves here because a static method cannot reach the member pathOperations_.
  static const FilePathOperations operations;
  // A NUL ends the text for the system: "/a\0/../../b" compares as "/b" but names "/a".
  return !folder.empty() && folder.find_first_of("\r\n") == std::string::npos && folder.find('\0') == std::string::npos &&
         !operations.isRelativePath(folder) &&
         platform::unstorableReason(folder, false, platform::NulInNames::kept).empty();
}

void PathWhitelistConfig::logRefused(const std::string& folder) const {
  // The text may come from the web page: control bytes are shown escaped, so it stays one log line.
  if (log_->is_enabled(logger::error))
    log_->error("The specified path ", quoted(platform::printableText(folder)),
                " is invalid as a destination folder. It must be an absolute path");
}

// Only a successful parse returns early; the other ways through end in the clear at the bottom, so
// an earlier list does not outlast a failed reload.
void PathWhitelistConfig::load() {
  const std::string path = file_.getUtf8String();
  if (exists()) {
    if (log_->is_enabled(logger::trace)) log_->trace("loading configuration from ", path);
    const std::string text = readFile();
    // readFile answers empty text both for an empty file and for a failed read, so both count as
    // failure here.
    if (!text.empty() && parse(text)) {
      applyConfig();
      return;
    }
    // Dropping the old root keeps members of an earlier load out of the file that the next
    // addition writes.
    root_ = Json::Value();
    if (log_->is_enabled(logger::error))
      log_->error("Folder whitelist config file is not valid json format. Using default list.");
  } else if (log_->is_enabled(logger::info)) {
    log_->info("Folder whitelist config file does not exist. Using default list.");
  }
  paths_.clear();
}

std::vector<std::string> PathWhitelistConfig::getPaths() const { return paths_; }

bool PathWhitelistConfig::exists() const { return file_.exists(); }

std::string PathWhitelistConfig::readFile() {
  if (log_->is_enabled(logger::trace)) log_->trace("reading configuration");
  std::string text;
  if (!FileReader(file_).read(text, false)) {
    if (log_->is_enabled(logger::error))
      log_->error("failed to read folder whitelist config file: ", file_.getUtf8String());
    return std::string();
  }
  if (log_->is_enabled(logger::debug)) log_->debug("successfully read folder whitelist config: ", logger::escaped(text));
  return text;
}

bool PathWhitelistConfig::parse(const std::string& text) {
  if (log_->is_enabled(logger::trace)) log_->trace("parsing configuration");
  Json::Value parsed;
  // A top-level null is accepted too: it gives an empty list, and setListInRoot then turns the
  // null root into an object.
  if (!JsonValueHelper::parseText(text, parsed, false) || !(parsed.isObject() || parsed.isNull())) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot parse json config file contents: ", logger::escaped(text));
    return false;
  }
  root_ = std::move(parsed);
  return true;
}

void PathWhitelistConfig::applyConfig() {
  // This must come before the list is read and the file rewritten, or a name cut at its NUL byte
  // could appear in the file as a second whitelist member.
  dropUnwritableMembers();
  const std::vector<std::string> entries = values_.getStringArray(root_, WHITELIST_KEY, {});
  paths_.clear();
  for (const std::string& entry : entries) {
    if (!isFolderAcceptable(entry)) {
      logRefused(entry);
      continue;
    }
    // Entries are tested as written and stored as resolved: "/a/../b" is kept as "/b". Equal
    // results are not merged, so a file that also lists "/b" gives two entries.
    std::string resolved = pathOperations_.resolvePath(fileops::FilePath(entry));
    if (pathOperations_.hasRelativeItems(entry) && log_->is_enabled(logger::info))
      log_->info("path ", quoted(entry), " contains relative items and was expanded to ", quoted(resolved));
    if (log_->is_enabled(logger::trace)) log_->trace("adding valid path from whitelist config: ", quoted(resolved));
    paths_.push_back(std::move(resolved));
  }
  setListInRoot();
  store();
}

void PathWhitelistConfig::dropUnwritableMembers() {
  if (!root_.isObject()) return;
  // getMemberNames returns a copy of the names, so members can be removed while the loop runs.
  for (const std::string& name : root_.getMemberNames()) {
    const std::string reason = platform::unstorableReason(name, true, platform::NulInNames::cut);
    if (reason.empty()) continue;
    if (log_->is_enabled(logger::warning))
      log_->warning("member ", quoted(platform::printableText(name)), " of the folder whitelist config ", reason,
                    " and is not kept");
    // The overload with begin and end takes the full length of the name; one that takes a C string
    // would stop at a NUL byte and could remove the wrong member.
    root_.removeMember(name.data(), name.data() + name.size(), nullptr);
  }
}

bool PathWhitelistConfig::addPath(const std::string& folder) {
  if (!isFolderAcceptable(folder)) {
    logRefused(folder);
    return false;
  }
  // The comparison is of exact text and nothing is resolved here, so the caller must pass the
  // resolved form; "/a/../b" would be added beside "/b".
  if (std::find(paths_.begin(), paths_.end(), folder) == paths_.end()) {
    if (log_->is_enabled(logger::trace)) log_->trace("Adding path to whitelist: ", folder);
    paths_.insert(paths_.begin(), folder);
  }
  // One entry at most goes per call: 100 entries and a new one make 101, and the oldest is
  // dropped. With 150 loaded from a file, a new folder leaves 150, and one already listed leaves
  // 149, since this test runs in both cases.
  if (paths_.size() > MAX_ENTRIES) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Whitelist exceeded maximum length of ", MAX_ENTRIES, ". Removing old item");
    paths_.pop_back();
  }
  setListInRoot();
  // The result is ignored on purpose of the contract: true means that the folder is in the list in
  // memory, not that the file was written.
  store();
  return true;
}

void PathWhitelistConfig::setListInRoot() {
  // An empty list is written as an empty array, the member's type, never as null.
  Json::Value list(Json::arrayValue);
  for (const std::string& path : paths_) list.append(Json::Value(path));
  // Only this member is replaced; others in the root stay. On a null root, jsoncpp's operator[]
  // first makes it an object.
  root_[WHITELIST_KEY] = std::move(list);
}

bool PathWhitelistConfig::store() {
  const std::string path = file_.getUtf8String();
  if (log_->is_enabled(logger::trace)) log_->trace("storing configuration to ", path);
  // The call gives 0 for success and otherwise an error number, which errorText turns into the
  // words of the error line.
  const int error = platform::replaceFileAtomically(path, JsonValueHelper::styledText(root_));
  if (error != 0) {
    if (log_->is_enabled(logger::error))
      log_->error("failed to write folder whitelist configuration to ", path, ": ", platform::errorText(error));
    return false;
  }
  return true;
}
