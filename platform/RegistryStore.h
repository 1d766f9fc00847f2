#pragma once
// The registry stand-in: keys, and text, expandable-text and 32-bit values under them, in two hives,
// kept in one JSON file.
//
// File form: {"HKLM": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {"CurrentVersion": "6.3",
// "CurrentMajorVersionNumber": 10}}, "HKCU": {"Software\\Classes\\tesclient": {"": {"expandable":
// "URL:tesclient Tessarin Client"}}, "Software\\Classes": {}}}. A text value is a JSON string, an
// expandable text (one that names environment references, which nothing here expands) an object whose
// only member "expandable" is the text, a 32-bit value a JSON number from 0 to 4294967295. A key is a
// member of its hive, an empty object when it has no values. Hive names, key paths and value names
// compare case-insensitively (ASCII); key paths split at "\" and ignore empty elements; the value name
// "" is the key's default value. A key exists when it is stored or some key below it is (as on Windows,
// where a key's parents exist with it).
//
// A missing file reads as an empty registry. Writes replace the file atomically (temporary file, then
// rename) under a lock file shared by every process of the user; the file and its lock file are mode
// 0600 and their folder 0700 (made private when it is the user's own and no shared sticky folder):
// the keys name the user's files and transfers; a file that is not a registry JSON object is never
// overwritten. Texts must be valid UTF-8 (the JSON writer would replace the rest): a write whose key
// path, name or text is not, or that would rewrite a file holding such a text, fails and leaves the file
// unchanged. Every operation reads the file anew; nothing is cached.
//
// The key operations return a result code as the Windows registry calls do: 0 for success, else an
// error number. A missing key or value is 2 (the Windows code and ENOENT agree); a file that is not a
// registry EBADMSG; a value larger than the caller's buffer EOVERFLOW; a text the file cannot keep
// EILSEQ; a failing file operation its errno. A test can make any call fail with a code of its choice
// (injectFailures). No operation throws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class RegistryHive { LocalMachine, CurrentUser };  // "HKLM", "HKCU"

constexpr long kRegistryNotFound = 2;

enum class RegistryValueKind { text, expandableText, dword };

struct RegistryValue {
  RegistryValueKind kind = RegistryValueKind::text;
  std::string text;          // the text kinds, UTF-8
  std::uint32_t number = 0;  // dword

  static RegistryValue plainText(std::string text) { return {RegistryValueKind::text, std::move(text), 0}; }
  static RegistryValue expandable(std::string text) { return {RegistryValueKind::expandableText, std::move(text), 0}; }
  static RegistryValue dword(std::uint32_t number) { return {RegistryValueKind::dword, {}, number}; }

  // The size of the data as Windows counts it: two bytes per UTF-16 code unit of a text as it is stored
  // (no terminating NUL is added), four for a dword.
  std::size_t dataSize() const;
};

// One call of the store, as a failure injection sees it.
enum class RegistryOperation { openHive, createKey, openKey, setValue, queryValue, deleteValue, deleteTree };
struct RegistryCall {
  RegistryOperation operation;
  RegistryHive hive;
  std::string keyPath;  // as the caller gave it ("" for openHive)
  std::string name;     // the value name (setValue, queryValue, deleteValue), else ""
};
// Returns 0 to let the call run, or the code it fails with (before it touches the file).
using RegistryFailureInjection = std::function<long(const RegistryCall&)>;

class RegistryStore {
 public:
  // The store at defaultFilePath().
  RegistryStore();
  explicit RegistryStore(std::string filePath);

  // $TESSARIN_REGISTRY_FILE when set, else "Tessarin/registry.json" in the user's application data folder
  // (APPDATA, or its Linux equivalent); "registry.json" in the working folder when neither is known.
  static std::string defaultFilePath();

  const std::string& filePath() const { return filePath_; }

  // For tests: every later call of this store (and of its copies) asks `injection` first.
  void injectFailures(RegistryFailureInjection injection) { injection_ = std::move(injection); }

  // The key operations. openHive: 0 when the file is missing or holds a registry. createKey: creates the
  // key when it is not stored (0 also when it is). openKey: 0 when the key exists. setValue creates the
  // key as needed and replaces a value of any kind. queryValue: 2 when the key or the value is missing,
  // EOVERFLOW (value untouched) when its dataSize exceeds bufferSize, EBADMSG for a value of none of the
  // three forms. deleteTree removes the key with its values and every key below it: 2 when there was
  // none; EINVAL for an empty path (the whole hive).
  long openHive(RegistryHive hive) const;
  long createKey(RegistryHive hive, const std::string& keyPath);
  long openKey(RegistryHive hive, const std::string& keyPath) const;
  long setValue(RegistryHive hive, const std::string& keyPath, const std::string& name, const RegistryValue& value);
  long queryValue(RegistryHive hive, const std::string& keyPath, const std::string& name, RegistryValue& value,
                  std::size_t bufferSize = std::numeric_limits<std::size_t>::max()) const;
  long deleteTree(RegistryHive hive, const std::string& keyPath);
  // Replaces the key with one holding exactly `values` (the keys below it go too), in one write of
  // the file: afterwards the key is the old one or the whole new one. The failure injection sees a
  // deleteTree of the key and then a setValue of each value, before anything is written; any of them
  // failing leaves the file unchanged. EINVAL for an empty path.
  long replaceKey(RegistryHive hive, const std::string& keyPath,
                  const std::vector<std::pair<std::string, RegistryValue>>& values);

  // The names of the keys directly below the key (as first spelled in the file), in the file's order;
  // empty when the key has none or does not exist, nullopt when the file cannot be read as a registry.
  std::optional<std::vector<std::string>> subKeyNames(RegistryHive hive, const std::string& keyPath) const;

  // Shorthands. The reads are empty when the file, the key or the value is missing, or the value has
  // another kind (an expandable text is not a plain text). The writes are false when the file cannot be
  // read as a registry or cannot be written; the file is then unchanged.
  std::optional<std::string> readString(RegistryHive hive, const std::string& keyPath, const std::string& name) const;
  std::optional<std::uint32_t> readDword(RegistryHive hive, const std::string& keyPath, const std::string& name) const;
  bool writeString(RegistryHive hive, const std::string& keyPath, const std::string& name, const std::string& value);
  bool writeDword(RegistryHive hive, const std::string& keyPath, const std::string& name, std::uint32_t value);

  // Remove one value, or a key with its values and every key below it. True when it is gone afterwards
  // (an absent one included); false when the file cannot be read as a registry or cannot be written,
  // and for an empty key path (the whole hive).
  bool deleteValue(RegistryHive hive, const std::string& keyPath, const std::string& name);
  bool deleteKey(RegistryHive hive, const std::string& keyPath);

 private:
  long injected(RegistryOperation operation, RegistryHive hive, const std::string& keyPath,
                const std::string& name = std::string()) const;

  std::string filePath_;
  RegistryFailureInjection injection_;
};

}  // namespace platform
