#pragma once
#include <string>

// Texts that describe the machine for the service: the system version, the word size, a network
// adapter's hardware address and the system volume's serial number (all UTF-8).
class OSConfigInterface {
 public:
  virtual ~OSConfigInterface() = default;
  virtual std::string getOsVersion() = 0;
  virtual std::string getBitness() = 0;
  virtual std::string getMacAddress() = 0;
  virtual std::string getVolumeSerial() = 0;
};
