/*
 * Describes the machine as text: the system version from the local-machine registry hive, the
 * bitness, the first adapter's address and the system volume's serial number. Nothing is kept
 * between calls, and a value that cannot be read turns into a fallback text.
 */
#include "common/WindowsConfigChecker.h"

#include <cstdio>

#include "platform/MachineIdentity.h"
#include "platform/RegistryStore.h"

namespace {

const char* const kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

std::string WindowsConfigChecker::getOsVersion() {
  const platform::RegistryStore registry;
  const auto hive = platform::RegistryHive::LocalMachine;
  std::string version = registry.readString(hive, kCurrentVersionKey, "CurrentVersion").value_or("bad");
  // Every system from Windows 8.1 on reports "6.3" here and its real version in two numbers.
  if (version == "6.3") {
    // With 10 and 0 in the two numbers, "6.3" becomes "10.0". A missing minor number counts as 0;
    // a missing or zero major number leaves "6.3" standing.
    const auto major = registry.readDword(hive, kCurrentVersionKey, "CurrentMajorVersionNumber");
    if (major && *major != 0) {
      const auto minor = registry.readDword(hive, kCurrentVersionKey, "CurrentMinorVersionNumber");
      version = std::to_string(*major) + "." + std::to_string(minor.value_or(0));
    }
  }
  return versionPrefix_ + version;
}

std::string WindowsConfigChecker::getBitness() { return win64_; }

std::string WindowsConfigChecker::getMacAddress() {
  const auto address = platform::firstAdapterMacAddress();
  if (!address) return std::string();
  // Six pairs of hex digits and five dots make 17 characters, plus the terminating NUL.
  char text[18];
  std::snprintf(text, sizeof text, "%02X.%02X.%02X.%02X.%02X.%02X", (*address)[0], (*address)[1], (*address)[2],
                (*address)[3], (*address)[4], (*address)[5]);
  return text;
}

std::string WindowsConfigChecker::getVolumeSerial() {
  return std::to_string(platform::systemVolumeSerial().value_or(0));
}
