#pragma once
// PLUploadTransferConfigRestCall: names the ready files of an upload subscription's watched folder and
// asks for the package that will receive them: POST portal/<portalUrl>/package
// (TRANSFER_CONFIG_FOR_UPLOAD) with {"files", "isSync", "memberFolderPath", "portalFolder",
// "portalId" (the portal URL name), "sender" (the subscription's e-mail address)}. "isSync" is true
// exactly when the one file offered is the watched folder itself (byte-wise equal to "folder").
// Each file is {"fileName": its path with "/" for every "\", "fileSize": 0 for a path that is gone,
// a folder's tree size, else the file's size, "isDirectory", "name": the last path component}. The
// request of a successful reply gets the watched folder as its "monitorFolder".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FilePath.h"
#include "logging/Logger.h"
#include "portal/PLTransferConfigRestCall.h"

class PLUploadTransferConfigRestCall : public PLTransferConfigRestCall {
 public:
  explicit PLUploadTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription);

  // Replaces the file list; before execute.
  void setFiles(const std::vector<fileops::FilePath>& files) { files_ = files; }

  RestRequest makeRequest() override;
  void applyDirectionProperties(AutoDeliveryTransferRequest& request) override;
  virtual bool isDirectory(const fileops::FilePath& path);
  virtual std::uint64_t fileSize(const fileops::FilePath& path);

  bool isSync() const;
  Json::Value serializeFilesToJson();
  Json::Value makeBody();

 private:
  std::vector<fileops::FilePath> files_;
  LoggerPtr log_;
};
