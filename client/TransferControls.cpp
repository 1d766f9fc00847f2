/*
 * Reads the client-side settings of a transfer request and, on demand, the exclusion list they
 * point to. The constructor fills the settings through read, which logs bad input and goes on.
 * getExclusionEntries loads the list through parseExclusionList, which takes the text from
 * readExclusionList and builds each entry with makeEntry. Along that path, input that cannot be
 * used ends in refuseList, which throws.
 */
#include "client/TransferControls.h"

#include <json/reader.h>

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "common/FileReader.h"
#include "config/JsonValueHelper.h"
#include "platform/RuntimeErrors.h"

namespace client {

namespace {

// Parses without keeping comments; false for a text that is not JSON.
bool parseJson(const std::string& text, Json::Value& root) {
  return JsonValueHelper::parseText(text, root, false);
}

}  // namespace

TransferControls::TransferControls(const std::string& requestText) : log_(logger::get_logger("TransferControls")) {
  read(requestText);
}

void TransferControls::read(const std::string& requestText) {
  if (requestText.empty()) {
    if (log_->is_enabled(logger::trace)) log_->trace("no transfer controls to parse");
    return;
  }
  Json::Value root;
  if (!parseJson(requestText, root) || !root.isObject()) {
    log_->error("Could not parse transfer controls.");
    return;
  }
  // The controls and the throttle have separate try blocks, so a control of the wrong kind does
  // not keep the throttle from being read.
  try {
    controls_ = root["controls"].asString();
    if (isCompare()) manifest_ = root["manifest"].asString();
  } catch (const std::exception& e) {
    log_->error("Error parsing transfer control: ", e.what());
  }
  try {
    // asString accepts both 5 and "5". A missing member gives an empty text, which is no number,
    // so the default applies. The cast keeps the low 16 bits: -1 becomes 65535.
    progressThrottle_ = static_cast<uint16_t>(platform::stoi(root["progressThrottle"].asString()));
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug)) log_->debug("Error parsing transfer stats throttle: ", e.what());
    progressThrottle_ = kDefaultProgressThrottle;
  }
}

// Without "compare", or with an empty manifest path, no file is touched and the map stays empty.
ExclusionEntries TransferControls::getExclusionEntries() {
  if (!listRead_) {
    // Marked read only once it was: a list that cannot be used throws at every call.
    if (isCompare() && !manifest_.empty()) parseExclusionList(manifest_);
    listRead_ = true;
  }
  return exclusionEntries_;
}

std::string TransferControls::readExclusionList(const std::string& path) {
  std::string text;
  if (!FileReader(fileops::FilePath(path), kExclusionListLimit).read(text, true)) {
    // No list yet (the subscription's first download): nothing was delivered, nothing is left out.
    struct stat entry {};
    // lstat does not follow links, so a link whose target is gone still counts as present and is
    // refused. Only ENOENT means "no list"; a different error, such as a denied folder, is refused
    // too.
    if (::lstat(path.c_str(), &entry) != 0 && errno == ENOENT) return std::string();
    refuseList(path, "it cannot be read");
  }
  Json::Value root;
  // A JSON null passes as a list without elements: the loop in parseExclusionList then runs zero
  // times.
  if (parseJson(text, root) && (root.isArray() || root.isNull())) return text;
  // The file may be anything the request names: its content stays out of the log.
  log_->error("Exclusion list is not valid json array: ", path, " (", text.size(), " bytes)");
  refuseList(path, "it is not a JSON array");
}

void TransferControls::refuseList(const std::string& path, const std::string& why) {
  // Taking a list that cannot be read for an empty one would deliver again every file it names.
  const std::string text = "the exclusion list " + path + " cannot be used (" + why +
                           "): the download is not started, so that the files it names are not delivered again";
  log_->error(text);
  throw std::runtime_error(text);
}

void TransferControls::parseExclusionList(const std::string& path) {
  const std::string text = readExclusionList(path);
  if (text.empty()) return;
  Json::Value list;
  // readExclusionList hands back text, not the parsed tree, so the text is parsed a second time
  // here.
  if (!parseJson(text, list)) refuseList(path, "it is not a JSON array");
  std::string broken;
  try {
    for (const Json::Value& element : list) {
      const std::string name = element["name"].asString();
      exclusionEntries_[name] = makeEntry(element);
    }
  } catch (const std::exception& e) {
    broken = e.what();
  }
  if (!broken.empty()) {
    // Drops the entries stored before the broken element. If the third of five cannot be read, the
    // first two go as well, and a later call starts from an empty map.
    exclusionEntries_.clear();
    log_->error("Error parsing the exclusion list: ", broken);
    refuseList(path, "an entry cannot be read: " + broken);
  }
}

// A missing name, type or status becomes an empty text, but size and modifyTime must hold a
// number, or the whole list is refused. Both 1024 and "1024" work, because asString gives the same
// text for them.
std::shared_ptr<Plx::FileManifestEntry> TransferControls::makeEntry(const Json::Value& element) {
  std::string name = element["name"].asString();
  std::string type = element["type"].asString();
  const uint64_t size = platform::stoull(element["size"].asString());
  std::string status = element["status"].asString();
  const uint64_t time = platform::stoull(element["modifyTime"].asString());
  auto entry =
      std::make_shared<Plx::FileManifestEntry>(std::move(name), std::move(type), size, time, std::move(status));
  // The trace reads from the entry because the local strings were moved into it.
  if (log_->is_enabled(logger::trace)) {
    log_->trace("created exclusion entry: ");
    log_->trace("\t name: ", entry->name);
    log_->trace("\t size: ", entry->size);
    log_->trace("\t type: ", entry->type);
    log_->trace("\t status: ", entry->status);
    log_->trace("\t time: ", entry->time);
  }
  return entry;
}

}  // namespace client
