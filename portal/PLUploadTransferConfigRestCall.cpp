/*
 * Builds the portal request that offers ready files for upload. Control runs from makeRequest
 * through makeBody to serializeFilesToJson, and the finished body goes to configRequest of the
 * base class. The file list is shared state: setFiles has to fill it before makeRequest, since
 * both the "files" array and isSync read it.
 */
#include "http/RestLogMask.h"
#include "portal/PLUploadTransferConfigRestCall.h"

#include <algorithm>
#include <exception>

#include "common/FileStatWin.h"
#include "config/JsonValueHelper.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLUserSubscription.h"

PLUploadTransferConfigRestCall::PLUploadTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription)
    : PLTransferConfigRestCall(std::move(subscription)), log_(logger::get_logger("PLUploadTransferConfigRestCall")) {}

// The size test comes first because front() on an empty vector is undefined, so an empty list
// answers false. The comparison is of text, so another spelling of the same folder also answers
// false.
bool PLUploadTransferConfigRestCall::isSync() const {
  return files_.size() == 1 && files_.front().getUtf8String() == subscription()->getPortalSubscription()->getFolder();
}

bool PLUploadTransferConfigRestCall::isDirectory(const fileops::FilePath& path) {
  return fileops::FileStatWin(path).isFolder();
}

std::uint64_t PLUploadTransferConfigRestCall::fileSize(const fileops::FilePath& path) {
  return fileops::FileStatWin(path).getSize();
}

// The try block surrounds the whole loop: the first path that throws ends it, and the array keeps
// the entries before it. As append comes last, a half-filled entry never gets in.
Json::Value PLUploadTransferConfigRestCall::serializeFilesToJson() {
  Json::Value files(Json::arrayValue);
  try {
    for (const fileops::FilePath& path : files_) {
      std::string name = path.getUtf8String();
      std::replace(name.begin(), name.end(), '\\', '/');
      Json::Value file(Json::objectValue);
      file["fileName"] = name;
      file["name"] = path.getFileName();
      file["fileSize"] = Json::UInt64(fileSize(path));
      file["isDirectory"] = isDirectory(path);
      files.append(file);
    }
  } catch (const std::exception& error) {
    log_->error("serializeFilesToJson failed with error: ", error.what());
  }
  log_->debug("file from the event", JsonValueHelper::compactLine(files));
  return files;
}

Json::Value PLUploadTransferConfigRestCall::makeBody() {
  const auto portal = subscription()->getPortalSubscription();
  Json::Value body(Json::objectValue);
  body["portalId"] = portal->getPortalUrl();
  body["portalFolder"] = portal->getPortalFolder();
  body["memberFolderPath"] = portal->getMemberFolderPath();
  body["sender"] = subscription()->getEmailAddress();
  body["isSync"] = isSync();
  body["files"] = serializeFilesToJson();
  return body;
}

RestRequest PLUploadTransferConfigRestCall::makeRequest() {
  const Json::Value body = makeBody();
  // Only the log gets the masked text; the request below is built from the unmasked body.
  log_->trace("PL upload transfer config REST call body: ", rest::maskValue(body));
  return configRequest("/package", body, TRANSFER_CONFIG_FOR_UPLOAD);
}

void PLUploadTransferConfigRestCall::applyDirectionProperties(AutoDeliveryTransferRequest& request) {
  request.setProperty("monitorFolder", subscription()->getPortalSubscription()->getFolder());
}
