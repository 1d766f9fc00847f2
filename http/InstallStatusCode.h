#pragma once
// The install status codes, the one table of installation and update outcomes that every program
// reports to analytics (the launcher, the install helper, the user process's update service), and
// the two forms of an install event.
//
// The event's action is the code's name; a code outside the table is named "Unknown". The plain form
// is IGAReporter::reportEvent(code, label): category "TessarinAppInstall", no value. The Windows
// Installer form, sent for installations made by the installer package ("msiInstall"), appends
// "-msi" to the action and goes through the category form with the value -1 (none), so an empty label
// travels as "none".

#include <cstdint>
#include <string>

class IGAReporter;

enum class InstallStatusCode : std::int32_t {
  updateStart = 0,
  updateFail = 1,
  updateCancel = 2,
  updateSuccess = 3,
  installStart = 4,
  installFail = 5,
  installCancel = 6,
  installSuccess = 7,
  uninstallSuccess = 8,
  updateDownloadedAutomatic = 9,
  updateDownloadedMenuClick = 10,
  downloadUpdateExternalTrigger = 11,
};

// "update-start" (0) ... "download-update-external-trigger" (11); "Unknown" for any other code.
std::string installStatusName(std::int32_t code);
inline std::string installStatusName(InstallStatusCode code) { return installStatusName(static_cast<std::int32_t>(code)); }

// The category of every install event.
constexpr const char* kInstallEventCategory = "TessarinAppInstall";

// Sends `code` with `label` in the plain form, or in the Windows Installer form when
// `windowsInstallerForm`.
void reportInstallStatus(IGAReporter& reporter, std::int32_t code, const std::string& label, bool windowsInstallerForm);
