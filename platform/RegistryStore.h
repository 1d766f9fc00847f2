#pragma once
// The registry stand-in: text and 32-bit values under key paths of two hives, kept in one JSON file.
//
// File form: {"HKLM": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {"CurrentVersion": "6.3",
// "CurrentMajorVersionNumber": 10}}, "HKCU": {...}}. A text value is a JSON string, a 32-bit value a
// JSON number from 0 to 4294967295. Hive names, key paths and value names compare case-insensitively
// (ASCII); key paths split at "\" and ignore empty elements; the value name "" is the key's default value.
// A missing or unreadable file reads as an empty registry. Writes replace the file atomically (temporary
// file, then rename) under a lock file shared by every process; a file that is not a registry JSON
// object is never overwritten. Texts must be valid UTF-8 (the JSON writer would replace the rest): a
// write whose key path, name or text is not, or that would rewrite a file holding such a text, fails
// and leaves the file unchanged.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class RegistryHive { LocalMachine, CurrentUser };  // "HKLM", "HKCU"

class RegistryStore {
 public:
  // The store at defaultFilePath().
  RegistryStore();
  explicit RegistryStore(std::string filePath);

  // $TESSARIN_REGISTRY_FILE when set, else "Tessarin/registry.json" in the user's application data folder
  // (APPDATA, or its Linux equivalent); "registry.json" in the working folder when neither is known.
  static std::string defaultFilePath();

  const std::string& filePath() const { return filePath_; }

  // Empty when the file, the key or the value is missing, or the value has the other kind.
  std::optional<std::string> readString(RegistryHive hive, const std::string& keyPath, const std::string& name) const;
  std::optional<std::uint32_t> readDword(RegistryHive hive, const std::string& keyPath, const std::string& name) const;

  // Create the key as needed and set the value (replacing one of either kind). False when the file
  // cannot be read as a registry or cannot be written; the file is then unchanged.
  bool writeString(RegistryHive hive, const std::string& keyPath, const std::string& name, const std::string& value);
  bool writeDword(RegistryHive hive, const std::string& keyPath, const std::string& name, std::uint32_t value);

  // Remove one value, or a key with its values and every key below it. True when it is gone afterwards
  // (an absent one included); false when the file cannot be read as a registry or cannot be written,
  // and for an empty key path (the whole hive).
  bool deleteValue(RegistryHive hive, const std::string& keyPath, const std::string& name);
  bool deleteKey(RegistryHive hive, const std::string& keyPath);

 private:
  std::string filePath_;
};

}  // namespace platform
