#pragma once
#include <string>

#include "common/OSConfigInterface.h"

class WindowsConfigChecker : public OSConfigInterface {
 public:
  WindowsConfigChecker() = default;

  // "Windows NT " and the version from the registry key HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion":
  // its "CurrentVersion" text, or for "6.3" the "CurrentMajorVersionNumber"."CurrentMinorVersionNumber"
  // values when the major number is there and not 0; "bad" when the version cannot be read.
  std::string getOsVersion() override;
  // "Win64": this system is a 64-bit build.
  std::string getBitness() override;
  // The first adapter's address as "%02X.%02X.%02X.%02X.%02X.%02X"; empty when it cannot be read.
  std::string getMacAddress() override;
  // The system volume's serial number in unsigned decimal; "0" when it cannot be read.
  std::string getVolumeSerial() override;

 private:
  const std::string versionPrefix_ = "Windows NT ";
  const std::string win32_ = "Win32";
  const std::string win64_ = "Win64";
  const std::string unknownBitness_ = "Unknown Bit";
};
