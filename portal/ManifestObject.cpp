/*
 * Holds one JSON object in memory and moves it between a file and its callers. read fills
 * document_ from path_, set changes single members, and write puts the whole object back. filled_
 * links them: it turns true after a successful read or a set, and write refuses until then.
 */
#include "portal/ManifestObject.h"

#include "common/FileReader.h"
#include "platform/AtomicFileReplace.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "platform/ErrorText.h"
#include "portal/StatisticsParser.h"

namespace {
constexpr std::int32_t kCompletedState = 12;
}

ManifestObject::ManifestObject(fileops::FilePath path)
    : path_(std::move(path)), log_(logger::get_logger("ManifestObject")) {}

bool ManifestObject::read() {
  // Names of files on disk reach these lines; they are shown escaped.
  const std::string path = logger::escaped(path_.getUtf8String());
  if (log_->is_enabled(logger::trace)) log_->trace("manifest: \"", path, "\", reading manifest");
  const std::string text = readFile(path_);
  // An empty text counts as nothing read and ends without an error line here.
  if (text.empty()) return false;
  Json::Value document;
  // Parsing goes into a local value, so a failed read leaves an earlier document_ and filled_
  // untouched.
  if (JsonValueHelper::parseText(text, document, false) && document.isObject()) {
    document_ = std::move(document);
    filled_ = true;
    return true;
  }
  if (log_->is_enabled(logger::error))
    log_->error("manifest: \"", path, "\", invalid json: ", text.size(), " bytes");
  return false;
}

bool ManifestObject::write() const {
  const std::string path = path_.getUtf8String();
  if (!filled_) {
    if (log_->is_enabled(logger::error)) log_->error("manifest: \"", logger::escaped(path), "\", nothing read to write");
    return false;
  }
  // Mode 0600 lets only the file's owner read and write it. A result of 0 means success; other
  // values are turned into the logged error text.
  const int error = platform::replaceFileAtomically(path, toString(), 0600);
  if (error != 0 && log_->is_enabled(logger::error))
    log_->error("Cannot write to file: ", logger::escaped(path), ", ", platform::errorText(error));
  return error == 0;
}

bool ManifestObject::isCompleted() {
  // The name is looked up on the first call and kept for all objects.
  static const std::string completed = StatisticsParser().getStateName(kCompletedState);
  return getString(STATUS_KEY) == completed;
}

bool ManifestObject::isValid() { return !getManifestEndpoint().empty(); }

std::string ManifestObject::getString(const std::string& key) {
  // jsoncpp allows access by key only on an object or null value, so other kinds are replaced
  // first.
  if (!document_.isObject()) document_ = Json::Value(Json::objectValue);
  const Json::Value& member = document_[key];
  return member.isString() ? member.asString() : std::string();
}

std::string ManifestObject::readFile(const fileops::FilePath& path) const {
  std::string text;
  FileReader(path).read(text, true);
  return text;
}

std::string ManifestObject::toString() const { return JsonValueHelper::compactText(document_); }

void ManifestObject::set(const char* key, const std::string& value) {
  if (!document_.isObject()) document_ = Json::Value(Json::objectValue);
  document_[key] = value;
  // Allows write without a preceding read, for a document built from set calls alone.
  filled_ = true;
}
