/*
 * Parses the manifest text afresh in each function and reads single members out of the resulting
 * JSON tree, testing a value's type before converting it. The functions share only the key names,
 * so changing one of those changes every function that reads it. A text of the wrong shape ends in
 * a fallback: a null value, an error line or an empty array.
 */
#include "autodelivery/ManifestCompletion.h"

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"

namespace ManifestCompletion {

namespace {

constexpr const char* kFilesKey = "files";
constexpr const char* kStatusKey = "status";
constexpr const char* kTotalBytesKey = "totalBytesTransferred";

}  // namespace

Json::Value exclusionList(const std::string& manifestText, const LoggerPtr& log) {
  Json::Value manifest;
  if (!JsonValueHelper::parseText(manifestText, manifest, false)) {
    log->warning("failed to parse exclusion list");
    return Json::Value();
  }
  // JsonCpp's get() throws on a value that is neither an object nor null, so a manifest such as
  // [1] is replaced by null here, which counts as empty below.
  const Json::Value files = manifest.isObject() ? manifest.get(kFilesKey, Json::Value()) : Json::Value();
  // empty() holds for null, [] and {} alone, so a "files" value of another kind, such as a text,
  // is returned as it stands.
  if (files.empty()) {
    if (log->is_enabled(logger::debug)) log->debug("no files to add to exclusion list");
    return Json::Value();
  }
  return files;
}

void logCompletionStatus(const std::string& manifestText, const std::string& transferId, const LoggerPtr& log) {
  Json::Value manifest;
  // The order of the tests matters, since get() needs an object. A byte count written as the
  // number 1024 instead of "1024" fails isString and leads to the error line, even with a readable
  // status.
  if (JsonValueHelper::parseText(manifestText, manifest, false) && manifest.isObject() &&
      manifest.get(kStatusKey, Json::Value()).isString() && manifest.get(kTotalBytesKey, Json::Value()).isString()) {
    if (log->is_enabled(logger::info))
      log->info("Auto-Delivery Transfer completed with status: ", logger::escaped(manifest[kStatusKey].asString()),
                ", totalTransferredBytes: ", logger::escaped(manifest[kTotalBytesKey].asString()),
                " ID: ", logger::escaped(transferId));
    return;
  }
  log->error("Auto-Delivery Transfer completed with unknown status. Unable to parse manifest data, ID: ",
             logger::escaped(transferId));
}

Json::Value deliveredFiles(const std::string& manifestText) {
  Json::Value delivered(Json::arrayValue);
  Json::Value manifest;
  if (!JsonValueHelper::parseText(manifestText, manifest, false) || !manifest.isObject()) return delivered;
  // This operator[] adds a null member to the local tree when the key is missing, and isArray then
  // turns that away.
  const Json::Value& files = manifest[kFilesKey];
  if (!files.isArray()) return delivered;
  for (const Json::Value& file : files) {
    // An entry of the wrong shape is skipped alone; the entries after it still count.
    if (!file.isObject() || !file["name"].isString() || !file[kStatusKey].isString()) continue;
    const std::string status = file[kStatusKey].asString();
    if (status == "SUCCESS" || status == "COMPLETED") delivered.append(file["name"].asString());
  }
  return delivered;
}

}  // namespace ManifestCompletion
