#pragma once
// TransferEventHandler: the base of the per-transfer event handlers of the user process, the browser
// transfers' ApiTransferEventHandler and the watched-folder transfers' handler. It is routed by
// TransferEventMapper and adds the handler's identity (class name, request, transfer id, a prefix for
// file names) and the preparation of the manifest file that the transfer client writes into
// Manifest/temp when a transfer that asked for one has finished; the concrete handler's onMetadata
// calls loadManifest with the path its metadata record names.
//
// Manifest preparation (loadManifest):
// - prepareManifest reads the file; when it is a JSON object it sets "transferId" (getTransferId),
//   "destinationFolder" (the request's, only when not empty), "manifestEndpoint" and "manifestToken"
//   (the request's token in DataProtection's protected form; both set even when empty) and writes the
//   file back. A file that cannot be read is returned unread (ManifestObject::isValid false). When the
//   token cannot be protected nothing is written and the manifest is returned unread: the clear token
//   never reaches a file.
// - With "save-manifest" on, a copy goes into Manifest/saved as savedManifestName(), also when reading
//   failed. Copies never overwrite (a name taken already fails with the copy's error line).
//
// File names: savedManifestName() is getPrefix() + "_" + the UTC time as "%Y-%m-%d-%H-%M-%S" + "-" +
// the milliseconds (no leading zeros) + ".json". The transfer id enters a file name only when it is a
// plain name (isPlainName); for any other id no copy is made, an error line says so, and the transfer
// goes on. So no copy lands outside Manifest/saved (or, for the browser handler, Manifest/interactive).
//
// removeManifestFile removes only a regular file inside Manifest/temp, where the transfer client writes
// its manifests; anything else (a folder, a link, a path elsewhere, a missing file) stays, with a
// warning line.
//
// Every operation runs on the thread that delivers the handler's records; the handler keeps no state
// here. Logs as "TransferEventHandler". The folders come from AppEnvironment::create() and the setting
// from the IJsonConfig in the ServiceContainer.

#include <memory>
#include <string>

#include "common/FilePath.h"
#include "logging/Logger.h"
#include "portal/ManifestObject.h"
#include "portal/PLUserSubscription.h"
#include "portal/TransferEventMapper.h"
#include "portal/TransferRequest.h"

class TransferEventHandler : public TransferEventMapper {
 public:
  TransferEventHandler();
  ~TransferEventHandler() override = default;

  // Exactly "ApiTransferEventHandler" or "AutoDeliveryTransferEventHandler".
  virtual std::string getHandlerName() = 0;
  virtual std::shared_ptr<TransferRequest> getRequest() = 0;
  // prepareManifest of the path, then the saved copy when "save-manifest" is on.
  virtual std::shared_ptr<ManifestObject> loadManifest(const std::string& manifestPath);
  // "API_" or "AD_" followed by getTransferId().
  virtual std::string getPrefix() = 0;
  // The transfer id that goes into the manifest and into file names.
  virtual std::string getTransferId() = 0;
  virtual std::shared_ptr<ManifestObject> prepareManifest(const fileops::FilePath& manifestPath);
  virtual void removeManifestFile(const std::string& path);
  // Copies the file into Manifest/saved as `fileName`.
  virtual void saveManifestCopy(const fileops::FilePath& filePath, const std::string& fileName);
  // The watched-folder subscription of the handler's transfer; none for other transfers. The delegator
  // finds running watched-folder transfers by it.
  virtual std::shared_ptr<PLUserSubscription> getUserSubscription() { return nullptr; }

  std::string savedManifestName();

  // [A-Za-z0-9._-]{1,128}, and neither "." nor "..": a text that names one file in a folder.
  static bool isPlainName(const std::string& name);

 protected:
  // Whether getTransferId() may enter a file name; logs the error line of a refused id.
  bool transferIdFitsAFileName();
  // Copies the file into `folder` as `fileName`; the new path, or the empty path when the copy failed.
  fileops::FilePath copyInto(const fileops::FilePath& filePath, const std::string& fileName,
                             const fileops::FilePath& folder);

 private:
  LoggerPtr log_;
};
