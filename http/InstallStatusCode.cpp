/*
 * Turns install status codes into action names through a constant table and sends them to a
 * reporter in one of two forms. A code missing from the table is still reported.
 */
#include "http/InstallStatusCode.h"

#include <map>

#include "http/IGAReporter.h"

namespace {

// Read-only after static initialisation: no lock.
const std::map<std::int32_t, std::string> kNames = {
    {0, "update-start"},
    {1, "update-fail"},
    {2, "update-cancel"},
    {3, "update-success"},
    {4, "install-start"},
    {5, "install-fail"},
    {6, "install-cancel"},
    {7, "install-success"},
    {8, "uninstall-success"},
    {9, "update-downloaded-automatic"},
    {10, "update-downloaded-menu-click"},
    {11, "download-update-external-trigger"},
};

}  // namespace

std::string installStatusName(std::int32_t code) {
  const auto found = kNames.find(code);
  return found == kNames.end() ? "Unknown" : found->second;
}

void reportInstallStatus(IGAReporter& reporter, std::int32_t code, const std::string& label, bool windowsInstallerForm) {
  // Only this form builds the action here: code 5 gives "install-fail-msi", code 12 "Unknown-msi".
  // The plain form hands the bare code to the reporter.
  if (windowsInstallerForm)
    reporter.reportEvent(kInstallEventCategory, installStatusName(code) + "-msi", label, -1);
  else
    reporter.reportEvent(code, label);
}
