#pragma once
// One file of a transfer manifest as the engine reports it to a download's per-file compare function.
// Equality compares name, type, size and time; the status is the host's own note and is ignored.

#include <cstdint>
#include <string>

namespace Plx {

class FileManifestEntry {
 public:
  FileManifestEntry(std::string name, std::string type, uint64_t size, uint64_t time, std::string status);
  FileManifestEntry(std::string name, std::string type, uint64_t size, uint64_t time);
  virtual ~FileManifestEntry() = default;

  std::string getName() const { return name; }
  std::string getType() const { return type; }
  uint64_t getSize() const { return size; }
  uint64_t getTime() const { return time; }
  std::string getStatus() const { return status; }

  bool operator==(const FileManifestEntry& other) const;
  bool operator!=(const FileManifestEntry& other) const { return !(*this == other); }

  std::string name;    // the engine's path, every "\" replaced by "/"
  std::string type;    // "F" regular file, "D" directory, "L" symbolic link
  uint64_t size = 0;   // bytes
  uint64_t time = 0;   // modification time as the engine gives it
  std::string status;  // empty in entries the library builds
};

}  // namespace Plx
