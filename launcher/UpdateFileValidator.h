#pragma once
// UpdateFileValidator: decides, at the launcher's start, whether the installer that the user
// process downloaded into "Updates" may run. It fetches the update information anew and accepts the
// download only when all of these hold: the installer's name is TessarinApp_Installer_<version>.exe
// with a version of digits and dots (anything else is refused before it is joined to the folder),
// that version is newer than the running one, the file's SHA-256 (64 lowercase hexadecimal digits)
// equals the published "sha256" exactly, and the published "signature" verifies over the file's
// bytes with the update signing key ("update-signing-key", else the key compiled in; with neither,
// no update runs). A download that fails any check, or that cannot be checked because the update
// server does not answer, is deleted with the whole "Updates" folder. Lines go to the logger
// "UpdateFileValidator".

#include <memory>
#include <string>

#include "common/FilePath.h"
#include "config/UpdateSignature.h"
#include "userlib/update/IUpdateChecker.h"

namespace platform {
class VerifiedProgramCopy;
}

class LauncherHttpClient;
class WinAppEnvironment;

class UpdateFileValidator : public IUpdateChecker {
 public:
  static constexpr const char* signatureRefusedText = "Update signature is not valid. Will not apply update";
  static constexpr const char* copyRefusedText = "The installer to run is not the checked update. Will not apply update";

  UpdateFileValidator(std::shared_ptr<IJsonConfig> config, const fileops::FilePath& applicationFolder);
  // A given running version and HTTP module (tests).
  UpdateFileValidator(std::shared_ptr<IJsonConfig> config, const fileops::FilePath& applicationFolder,
                      std::shared_ptr<IVersionChecker> versionChecker, std::shared_ptr<LauncherHttpClient> http);
  ~UpdateFileValidator() override;

  IJsonConfig& getConfig() override;
  IHttpClientAdapter& getHttpClient() override;
  std::shared_ptr<AppEnvironment> getAppEnvironment() override;

  // True when the download in "Updates" may be installed; deletes it otherwise. Throws nothing.
  virtual bool validate();
  // The version, hash and signature checks of the fetched record's installer.
  virtual bool checkVersionAndHash();
  // The installer's SHA-256 in lowercase hexadecimal; empty when it cannot be read.
  virtual std::string computeFileHash();
  virtual std::shared_ptr<fileops::FilePath> getUpdatesFolder();
  // Whether the fetched record's signature verifies over `file` with the signing key; refused with
  // the warning signatureRefusedText otherwise. For the installer in "Updates" and for any copy of it
  // that is about to run.
  bool isSignatureValid(const fileops::FilePath& file);
  // Whether `copy` (the installer about to run, copied from the checked download) has the published
  // hash and signature; the warning copyRefusedText, or signatureRefusedText, otherwise.
  bool isCopyValid(const fileops::FilePath& copy);
  // The same for the installer's private copy, read through the descriptor it was written through, so
  // the bytes checked are the bytes its start runs.
  bool isCopyValid(const platform::VerifiedProgramCopy& copy);
  // The SHA-256 of a file in lowercase hexadecimal, read in blocks; empty when it cannot be read.
  static std::string hashOfFile(const fileops::FilePath& file);
  static std::string hashOf(const UpdateSignature::ByteSource& bytes);
  // The bytes of the copy, read through its descriptor.
  static UpdateSignature::ByteSource bytesOf(const platform::VerifiedProgramCopy& copy);

  // The version named by an installer file name, normalized; empty for a name that is not
  // TessarinApp_Installer_[0-9.]+.exe.
  static std::string versionOfInstallerName(const std::string& name);

 private:
  bool isHashValid();
  bool isCopyValid(const UpdateSignature::ByteSource& bytes, const std::string& name);
  bool isSignatureValid(const UpdateSignature::ByteSource& bytes);

  std::shared_ptr<IJsonConfig> config_;
  std::shared_ptr<LauncherHttpClient> http_;
  std::shared_ptr<logger::logger> log_;
  std::shared_ptr<WinAppEnvironment> environment_;
};
