/*
 * Keeps registry hives, keys and values in one JSON file: an object of hives, each an object of
 * keys, each an object of values. Keys are stored flat, with the whole path as the member name, so
 * work on a tree compares path prefixes. Nothing is cached: each read loads the file anew without
 * a lock, and each change runs through modify, which locks, loads, changes and replaces the file.
 * Names keep their stored spelling but match without regard to ASCII case. Most operations first
 * ask the injection hook, and a non-zero answer ends them before the file is touched.
 */
#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/AtomicFileReplace.h"
#include "platform/CreateFolders.h"
#include "platform/PrivateFiles.h"
#include "platform/Environment.h"
#include "platform/JsonStorableText.h"
#include "platform/ReadWholeFile.h"
#include "platform/Utf16Codec.h"

namespace platform {

namespace {

const char* hiveName(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? "HKLM" : "HKCU"; }

// Tells the two text kinds apart in the file: a plain text is a JSON string, an expandable one an
// object with just this member.
const char* const kExpandableMember = "expandable";

// Folds only A to Z and leaves other bytes, such as those of UTF-8 sequences, as they are. The
// length never changes, and subKeyNames relies on that when it cuts a key by the length of its
// folded parent.
std::string folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// "\\A\\\\b\\" -> "A\\b": the key path with its empty elements dropped.
std::string normalizedKey(const std::string& keyPath) {
  std::string result;
  std::size_t start = 0;
  // The bound is inclusive so that the last element is handled like the others. For "\A\\b\" (6
  // characters) the elements are "", "A", "", "b" and "", and the loop ends with start at 7.
  while (start <= keyPath.size()) {
    std::size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    if (end > start) {
      if (!result.empty()) result += '\\';
      result.append(keyPath, start, end - start);
    }
    start = end + 1;
  }
  return result;
}

// The form in which key paths compare.
std::string keyIdentity(const std::string& keyPath) { return folded(normalizedKey(keyPath)); }

// True when `key` (a key identity) is `ancestor` itself or lies below it.
bool isAtOrBelow(const std::string& key, const std::string& ancestor) {
  if (ancestor.empty()) return true;
  // The character after the prefix must be a separator: "a\b\c" lies below "a\b", but "a\bc" does
  // not.
  return key.size() >= ancestor.size() && key.compare(0, ancestor.size(), ancestor) == 0 &&
         (key.size() == ancestor.size() || key[ancestor.size()] == '\\');
}

// Hive and value names match case-insensitively.
std::optional<std::string> findNamed(const Json::Value& object, const std::string& name) {
  if (!object.isObject()) return std::nullopt;
  const std::string wanted = folded(name);
  for (const auto& member : object.getMemberNames())
    if (folded(member) == wanted) return member;
  return std::nullopt;
}

// The stored member of exactly this key.
std::optional<std::string> findKey(const Json::Value& keys, const std::string& keyPath) {
  if (!keys.isObject()) return std::nullopt;
  const std::string wanted = keyIdentity(keyPath);
  for (const auto& member : keys.getMemberNames())
    if (keyIdentity(member) == wanted) return member;
  return std::nullopt;
}

// A key also exists when only something below it is stored: with "A\B\C" in the file, "A" and
// "A\B" exist. `keys` is null when the file lacks the hive.
bool keyExists(const Json::Value* keys, const std::string& keyPath) {
  const std::string wanted = keyIdentity(keyPath);
  if (wanted.empty()) return true;  // the hive itself
  if (keys == nullptr) return false;
  for (const auto& member : keys->getMemberNames())
    if (isAtOrBelow(keyIdentity(member), wanted)) return true;
  return false;
}

template <typename Value> Value* member(Value& object, const std::optional<std::string>& name) {
  // On a non-const object, operator[] would add a missing member, so callers pass only names that
  // findNamed or findKey has found. The pointer leads into `object` and is good only while that
  // member stays.
  return name ? &object[*name] : nullptr;
}

const Json::Value* hiveKeys(const Json::Value& root, RegistryHive hive) {
  return member(root, findNamed(root, hiveName(hive)));
}

// Reads the file into `root`; a missing or blank file gives an empty object. EBADMSG when the file is
// not a registry: not a JSON object of hives that are objects of keys that are objects.
long load(const std::string& path, Json::Value& root) {
  // Emptied first, so `root` is an empty object and not half a registry whenever an error is
  // returned.
  root = Json::Value(Json::objectValue);
  std::string text;
  if (const long error = readWholeFile(path, text)) return error == ENOENT ? 0 : error;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return 0;

  Json::CharReaderBuilder builder;
  // Comments in the file are not kept, so the next change writes it without them.
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isObject())
      return EBADMSG;
  } catch (const Json::Exception&) {
    return EBADMSG;  // nesting beyond the reader's limit
  }
  // The functions below index hives and keys as objects without asking again, so the shape is
  // checked here. The values are not: a value of an unknown form fails only when it is queried,
  // and changes to others carry it along.
  for (const auto& hive : parsed.getMemberNames()) {
    if (!parsed[hive].isObject()) return EBADMSG;
    for (const auto& key : parsed[hive].getMemberNames())
      if (!parsed[hive][key].isObject()) return EBADMSG;
  }
  root = std::move(parsed);
  return 0;
}

long createParentFolders(const std::string& path) {
  const std::string folder = folderOf(path);
  // A file directly in the current folder or in the root needs no folder made.
  return folder == "." || folder == "/" ? 0 : makeOwnFolderPrivate(folder);
}

// Writes `root` over the file; EILSEQ when it holds a text that the file would not give back as it is.
long replaceFile(const std::string& path, const Json::Value& root) {
  // Checked before anything is written, so one unstorable text refuses the whole change and leaves
  // the file as it was.
  if (!findUnstorableText(root, NulInNames::kept).empty()) return EILSEQ;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // The names of the user's files and transfers are no one else's to read.
  return replaceFileAtomically(path, Json::writeString(builder, root) + "\n", 0600);
}

// Runs one read-modify-write of the file, serialised within the process by a mutex and between
// processes by an exclusive lock on "<file>.lock". `change` returns false when nothing changed, and
// then nothing is written.
template <typename Change> long modify(const std::string& path, Change&& change) {
  static std::mutex processLock;
  std::lock_guard<std::mutex> guard(processLock);
  // The folder must exist before the lock file can be made in it. A change that turns out to write
  // nothing therefore still creates both.
  if (const long error = createParentFolders(path)) return error;
  const std::string lockPath = path + ".lock";
  // The lock file is separate from the registry file and stays in place, so that waiting processes
  // lock the same file. Each call opens it anew, and flock belongs to the open file, so two calls
  // within one process exclude each other too.
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return errno;
  (void)::fchmod(lockFd, 0600);  // one made by an older version
  long result;
  int locked;
  // A signal can interrupt the wait for the lock; it is then simply taken up again.
  while ((locked = ::flock(lockFd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    result = errno;
  } else {
    Json::Value root;
    // Loaded only once the lock is held, so the change builds on what other processes wrote last.
    // If loading fails, `change` does not run and a damaged file is not overwritten.
    result = load(path, root);
    if (result == 0 && change(root)) result = replaceFile(path, root);
  }
  ::close(lockFd);  // releases the lock
  return result;
}

// The object of the key, created with its hive when missing.
Json::Value& keyObject(Json::Value& root, RegistryHive hive, const std::string& keyPath) {
  // An existing hive or key is used under its stored spelling. A missing one is added by
  // operator[] as null and then made an object, a key under its normalized path in the caller's
  // case.
  Json::Value& keys = root[findNamed(root, hiveName(hive)).value_or(hiveName(hive))];
  if (!keys.isObject()) keys = Json::Value(Json::objectValue);
  Json::Value& key = keys[findKey(keys, keyPath).value_or(normalizedKey(keyPath))];
  if (!key.isObject()) key = Json::Value(Json::objectValue);
  return key;
}

Json::Value toJson(const RegistryValue& value) {
  switch (value.kind) {
    case RegistryValueKind::text:
      return Json::Value(value.text);
    case RegistryValueKind::expandableText: {
      Json::Value object(Json::objectValue);
      object[kExpandableMember] = value.text;
      return object;
    }
    case RegistryValueKind::dword:
      // Numbers leave the switch for the return below it, so the function returns a value on every
      // path.
      break;
  }
  return Json::Value(static_cast<Json::UInt>(value.number));
}

long fromJson(const Json::Value& json, RegistryValue& value) {
  if (json.isString()) {
    value = RegistryValue::plainText(json.asString());
  } else if (json.isIntegral() && json.isUInt()) {
    value = RegistryValue::dword(static_cast<std::uint32_t>(json.asUInt()));
  } else if (json.isObject() && json.size() == 1 && json.isMember(kExpandableMember) &&
             json[kExpandableMember].isString()) {
    value = RegistryValue::expandable(json[kExpandableMember].asString());
  } else {
    return EBADMSG;
  }
  return 0;
}

}  // namespace

std::size_t RegistryValue::dataSize() const {
  // Counts the bytes of the value as the registry would hold it, with two per UTF-16 unit and no
  // terminating zero: "abc" gives 6, a number 4.
  return kind == RegistryValueKind::dword ? 4 : 2 * utf8ToUtf16(text).size();
}

RegistryStore::RegistryStore() : RegistryStore(defaultFilePath()) {}

RegistryStore::RegistryStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::string RegistryStore::defaultFilePath() {
  const char* configured = std::getenv("TESSARIN_REGISTRY_FILE");
  // An empty variable counts as unset. The last choice is a relative path, so it depends on the
  // current folder.
  if (configured != nullptr && *configured != '\0') return configured;
  if (auto appData = environmentVariable("APPDATA")) return *appData + "/Tessarin/registry.json";
  return "registry.json";
}

long RegistryStore::injected(RegistryOperation operation, RegistryHive hive, const std::string& keyPath,
                             const std::string& name) const {
  // Without a hook the answer is 0 and the operation goes on.
  return injection_ ? injection_(RegistryCall{operation, hive, keyPath, name}) : 0;
}

long RegistryStore::openHive(RegistryHive hive) const {
  if (const long error = injected(RegistryOperation::openHive, hive, std::string())) return error;
  Json::Value root;
  // Only shows that the file can be read: a missing file or a hive not yet in it opens without an
  // error.
  return load(filePath_, root);
}

long RegistryStore::createKey(RegistryHive hive, const std::string& keyPath) {
  if (const long error = injected(RegistryOperation::createKey, hive, keyPath)) return error;
  // The hive needs no entry of its own, so the call only reports whether the file can be read.
  if (normalizedKey(keyPath).empty()) {  // the hive itself
    Json::Value root;
    return load(filePath_, root);
  }
  return modify(filePath_, [&](Json::Value& root) {
    const Json::Value* keys = hiveKeys(root, hive);
    // Asks findKey and not keyExists, so "A" gets its own entry even when it exists only as the
    // parent of "A\B" and would otherwise vanish with that key. A key already stored causes no
    // write.
    if (keys != nullptr && findKey(*keys, keyPath)) return false;
    keyObject(root, hive, keyPath);
    return true;
  });
}

long RegistryStore::openKey(RegistryHive hive, const std::string& keyPath) const {
  if (const long error = injected(RegistryOperation::openKey, hive, keyPath)) return error;
  Json::Value root;
  if (const long error = load(filePath_, root)) return error;
  // The hive itself opens even when the file does not contain it, since keyExists accepts an empty
  // path first.
  return keyExists(hiveKeys(root, hive), keyPath) ? 0 : kRegistryNotFound;
}

long RegistryStore::setValue(RegistryHive hive, const std::string& keyPath, const std::string& name,
                             const RegistryValue& value) {
  if (const long error = injected(RegistryOperation::setValue, hive, keyPath, name)) return error;
  return modify(filePath_, [&](Json::Value& root) {
    Json::Value& key = keyObject(root, hive, keyPath);
    // Creates the key and its hive when missing, and keeps the stored spelling of a value that is
    // already there.
    key[findNamed(key, name).value_or(name)] = toJson(value);
    return true;
  });
}

long RegistryStore::queryValue(RegistryHive hive, const std::string& keyPath, const std::string& name,
                               RegistryValue& value, std::size_t bufferSize) const {
  if (const long error = injected(RegistryOperation::queryValue, hive, keyPath, name)) return error;
  Json::Value root;
  if (const long error = load(filePath_, root)) return error;
  // Each step passes null on, so a missing hive, key or value all end in kRegistryNotFound.
  const Json::Value* keys = hiveKeys(root, hive);
  const Json::Value* key = keys ? member(*keys, findKey(*keys, keyPath)) : nullptr;
  const Json::Value* stored = key ? member(*key, findNamed(*key, name)) : nullptr;
  if (stored == nullptr) return kRegistryNotFound;
  RegistryValue read;
  if (const long error = fromJson(*stored, read)) return error;
  // Compares the size in registry bytes, not in UTF-8: with a buffer of 4, a number fits and "abc"
  // (6 bytes) does not. `value` is set only after this test.
  if (read.dataSize() > bufferSize) return EOVERFLOW;
  value = std::move(read);
  return 0;
}

long RegistryStore::deleteTree(RegistryHive hive, const std::string& keyPath) {
  if (const long error = injected(RegistryOperation::deleteTree, hive, keyPath)) return error;
  const std::string wanted = keyIdentity(keyPath);
  // An empty path would name the whole hive, which no caller means to delete.
  if (wanted.empty()) return EINVAL;
  // modify returns 0 both for a written change and for none, so this flag carries out of the
  // lambda whether there was a key to delete.
  bool found = false;
  const long result = modify(filePath_, [&](Json::Value& root) {
    Json::Value* keys = member(root, findNamed(root, hiveName(hive)));
    if (keys == nullptr) return false;
    std::vector<std::string> doomed;
    for (const auto& name : keys->getMemberNames())
      if (isAtOrBelow(keyIdentity(name), wanted)) doomed.push_back(name);
    for (const auto& name : doomed) keys->removeMember(name.data(), name.data() + name.size(), nullptr);
    found = !doomed.empty();
    return found;
  });
  // An error from modify goes before "not found".
  return result == 0 && !found ? kRegistryNotFound : result;
}

long RegistryStore::replaceKey(RegistryHive hive, const std::string& keyPath,
                               const std::vector<std::pair<std::string, RegistryValue>>& values) {
  // The hook is asked for the deletion and for each value before the file is touched, so an
  // injected failure leaves the old key whole.
  if (const long error = injected(RegistryOperation::deleteTree, hive, keyPath)) return error;
  for (const auto& value : values)
    if (const long error = injected(RegistryOperation::setValue, hive, keyPath, value.first)) return error;
  const std::string wanted = keyIdentity(keyPath);
  if (wanted.empty()) return EINVAL;
  // Deleting and writing share one modify, so other writers cannot come between them and a failed
  // load or refused text leaves the old key in place. Keys below this one are deleted too.
  return modify(filePath_, [&](Json::Value& root) {
    if (Json::Value* keys = member(root, findNamed(root, hiveName(hive)))) {
      std::vector<std::string> doomed;
      for (const auto& name : keys->getMemberNames())
        if (isAtOrBelow(keyIdentity(name), wanted)) doomed.push_back(name);
      for (const auto& name : doomed) keys->removeMember(name.data(), name.data() + name.size(), nullptr);
    }
    Json::Value& key = keyObject(root, hive, keyPath);
    // Of two names that differ only in case, such as "Size" and "size", the first gives the
    // spelling and the last the value.
    for (const auto& value : values) key[findNamed(key, value.first).value_or(value.first)] = toJson(value.second);
    return true;
  });
}

// An unknown key gives an empty list; nullopt means that the file could not be read. The injection
// hook is not asked here.
std::optional<std::vector<std::string>> RegistryStore::subKeyNames(RegistryHive hive,
                                                                   const std::string& keyPath) const {
  Json::Value root;
  if (load(filePath_, root) != 0) return std::nullopt;
  std::vector<std::string> names;
  const Json::Value* keys = hiveKeys(root, hive);
  if (keys == nullptr) return names;
  const std::string parent = keyIdentity(keyPath);
  std::vector<std::string> seen;  // folded, to list each child once
  for (const auto& member : keys->getMemberNames()) {
    const std::string key = normalizedKey(member);
    // Equal length means the parent itself, which is not its own child.
    if (!isAtOrBelow(folded(key), parent) || key.size() == parent.size()) continue;
    // For the parent "a", the key "A\B\C" leaves "B\C" and yields the child "B", even if "A\B" has
    // no entry. The +1 skips the separator, which a hive's own children lack.
    const std::string rest = parent.empty() ? key : key.substr(parent.size() + 1);
    const std::string child = rest.substr(0, rest.find('\\'));
    // "A\B" and "A\b\C" name the same child; the spelling met first is kept.
    if (std::find(seen.begin(), seen.end(), folded(child)) != seen.end()) continue;
    seen.push_back(folded(child));
    names.push_back(child);
  }
  return names;
}

std::optional<std::string> RegistryStore::readString(RegistryHive hive, const std::string& keyPath,
                                                     const std::string& name) const {
  RegistryValue value;
  // An expandable text counts as another kind and gives nullopt, as do a missing value and an
  // unreadable file.
  if (queryValue(hive, keyPath, name, value) != 0 || value.kind != RegistryValueKind::text) return std::nullopt;
  return value.text;
}

std::optional<std::uint32_t> RegistryStore::readDword(RegistryHive hive, const std::string& keyPath,
                                                      const std::string& name) const {
  RegistryValue value;
  if (queryValue(hive, keyPath, name, value) != 0 || value.kind != RegistryValueKind::dword) return std::nullopt;
  return value.number;
}

bool RegistryStore::writeString(RegistryHive hive, const std::string& keyPath, const std::string& name,
                                const std::string& value) {
  // The error code is reduced to false; call setValue to learn the reason.
  return setValue(hive, keyPath, name, RegistryValue::plainText(value)) == 0;
}

bool RegistryStore::writeDword(RegistryHive hive, const std::string& keyPath, const std::string& name,
                               std::uint32_t value) {
  return setValue(hive, keyPath, name, RegistryValue::dword(value)) == 0;
}

bool RegistryStore::deleteValue(RegistryHive hive, const std::string& keyPath, const std::string& name) {
  if (injected(RegistryOperation::deleteValue, hive, keyPath, name) != 0) return false;
  return modify(filePath_, [&](Json::Value& root) {
           Json::Value* keys = member(root, findNamed(root, hiveName(hive)));
           Json::Value* key = keys ? member(*keys, findKey(*keys, keyPath)) : nullptr;
           const auto value = key ? findNamed(*key, name) : std::nullopt;
           // A value that is not there leaves modify with 0, so deleting it counts as success. The
           // key itself stays, even when its last value goes.
           if (!value) return false;
           key->removeMember(value->data(), value->data() + value->size(), nullptr);  // whole name, NULs included
           return true;
         }) == 0;
}

bool RegistryStore::deleteKey(RegistryHive hive, const std::string& keyPath) {
  const long result = deleteTree(hive, keyPath);
  // A missing key counts as deleted, while an empty path fails with the EINVAL of deleteTree.
  return result == 0 || result == kRegistryNotFound;
}

}  // namespace platform
