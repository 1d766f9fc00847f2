#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/DurableWrite.h"
#include "platform/Environment.h"
#include "platform/JsonStorableText.h"

namespace platform {

namespace {

const char* hiveName(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? "HKLM" : "HKCU"; }

std::string folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// "\\A\\\\b\\" -> "A\\b": the key path with its empty elements dropped.
std::string normalizedKey(const std::string& keyPath) {
  std::string result;
  std::size_t start = 0;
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

// The name of the member of `object` that `matches` accepts, or empty.
std::optional<std::string> findName(const Json::Value& object, const std::function<bool(const std::string&)>& matches) {
  if (!object.isObject()) return std::nullopt;
  for (const auto& member : object.getMemberNames())
    if (matches(member)) return member;
  return std::nullopt;
}

// Hive and value names match case-insensitively, key paths after dropping their empty elements too.
std::optional<std::string> findNamed(const Json::Value& object, const std::string& name) {
  const std::string wanted = folded(name);
  return findName(object, [&](const std::string& member) { return folded(member) == wanted; });
}

std::optional<std::string> findKey(const Json::Value& keys, const std::string& keyPath) {
  const std::string wanted = folded(normalizedKey(keyPath));
  return findName(keys, [&](const std::string& member) { return folded(normalizedKey(member)) == wanted; });
}

template <typename Value> Value* member(Value& object, const std::optional<std::string>& name) {
  return name ? &object[*name] : nullptr;
}

enum class Loaded { Ok, Missing, Invalid };

bool readFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  return n == 0;
}

// Reads the file into `root`; a missing or blank file gives an empty object.
Loaded load(const std::string& path, Json::Value& root) {
  root = Json::Value(Json::objectValue);
  std::string text;
  if (!readFile(path, text)) return errno == ENOENT ? Loaded::Missing : Loaded::Invalid;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Loaded::Ok;

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isObject())
      return Loaded::Invalid;
  } catch (const Json::Exception&) {
    return Loaded::Invalid;  // nesting beyond the reader's limit
  }
  for (const auto& hive : parsed.getMemberNames()) {
    if (!parsed[hive].isObject()) return Loaded::Invalid;
    for (const auto& key : parsed[hive].getMemberNames())
      if (!parsed[hive][key].isObject()) return Loaded::Invalid;
  }
  root = std::move(parsed);
  return Loaded::Ok;
}

const Json::Value* findValue(const std::string& path, RegistryHive hive, const std::string& keyPath,
                             const std::string& name, Json::Value& root) {
  if (load(path, root) != Loaded::Ok) return nullptr;
  const Json::Value* keys = member(root, findNamed(root, hiveName(hive)));
  const Json::Value* key = keys ? member(*keys, findKey(*keys, keyPath)) : nullptr;
  return key ? member(*key, findNamed(*key, name)) : nullptr;
}

bool createParentFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes `root` to a temporary file beside `path` and renames it over `path`. Refused (false) when root
// holds a text that the file would not give back as it is.
bool replaceFile(const std::string& path, const Json::Value& root) {
  if (!findUnstorableText(root, NulInNames::kept).empty()) return false;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  const std::string text = Json::writeString(builder, root) + "\n";
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = writeAllAndSync(fd, text.data(), text.size()) == 0;
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Runs one read-modify-write of the file, serialised within the process by a mutex and between
// processes by an exclusive lock on "<file>.lock". `change` returns false when nothing changed.
bool modify(const std::string& path, const std::function<bool(Json::Value&)>& change) {
  static std::mutex processLock;
  std::lock_guard<std::mutex> guard(processLock);
  if (!createParentFolders(path)) return false;
  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) return false;
  bool ok = false;
  int locked;
  while ((locked = ::flock(lockFd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked == 0) {
    Json::Value root;
    if (load(path, root) != Loaded::Invalid) ok = !change(root) || replaceFile(path, root);
  }
  ::close(lockFd);  // releases the lock
  return ok;
}

// The object of the key, created with its hive when missing.
Json::Value& keyObject(Json::Value& root, RegistryHive hive, const std::string& keyPath) {
  Json::Value& keys = root[findNamed(root, hiveName(hive)).value_or(hiveName(hive))];
  if (!keys.isObject()) keys = Json::Value(Json::objectValue);
  return keys[findKey(keys, keyPath).value_or(normalizedKey(keyPath))];
}

bool writeValue(const std::string& path, RegistryHive hive, const std::string& keyPath, const std::string& name,
                const Json::Value& value) {
  return modify(path, [&](Json::Value& root) {
    Json::Value& key = keyObject(root, hive, keyPath);
    key[findNamed(key, name).value_or(name)] = value;
    return true;
  });
}

}  // namespace

RegistryStore::RegistryStore() : RegistryStore(defaultFilePath()) {}

RegistryStore::RegistryStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::string RegistryStore::defaultFilePath() {
  const char* configured = std::getenv("TESSARIN_REGISTRY_FILE");
  if (configured != nullptr && *configured != '\0') return configured;
  if (auto appData = environmentVariable("APPDATA")) return *appData + "/Tessarin/registry.json";
  return "registry.json";
}

std::optional<std::string> RegistryStore::readString(RegistryHive hive, const std::string& keyPath,
                                                     const std::string& name) const {
  Json::Value root;
  const Json::Value* value = findValue(filePath_, hive, keyPath, name, root);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return value->asString();
}

std::optional<std::uint32_t> RegistryStore::readDword(RegistryHive hive, const std::string& keyPath,
                                                      const std::string& name) const {
  Json::Value root;
  const Json::Value* value = findValue(filePath_, hive, keyPath, name, root);
  if (value == nullptr || !value->isIntegral() || !value->isUInt()) return std::nullopt;
  return static_cast<std::uint32_t>(value->asUInt());
}

bool RegistryStore::writeString(RegistryHive hive, const std::string& keyPath, const std::string& name,
                                const std::string& value) {
  return writeValue(filePath_, hive, keyPath, name, Json::Value(value));
}

bool RegistryStore::writeDword(RegistryHive hive, const std::string& keyPath, const std::string& name,
                               std::uint32_t value) {
  return writeValue(filePath_, hive, keyPath, name, Json::Value(static_cast<Json::UInt>(value)));
}

bool RegistryStore::deleteValue(RegistryHive hive, const std::string& keyPath, const std::string& name) {
  return modify(filePath_, [&](Json::Value& root) {
    Json::Value* keys = member(root, findNamed(root, hiveName(hive)));
    Json::Value* key = keys ? member(*keys, findKey(*keys, keyPath)) : nullptr;
    const auto value = key ? findNamed(*key, name) : std::nullopt;
    if (!value) return false;
    key->removeMember(value->data(), value->data() + value->size(), nullptr);  // whole name, NULs included
    return true;
  });
}

bool RegistryStore::deleteKey(RegistryHive hive, const std::string& keyPath) {
  const std::string wanted = folded(normalizedKey(keyPath));
  // An empty path would name the whole hive, which no caller means to delete.
  if (wanted.empty()) return false;
  return modify(filePath_, [&](Json::Value& root) {
    Json::Value* keys = member(root, findNamed(root, hiveName(hive)));
    if (keys == nullptr) return false;
    std::vector<std::string> doomed;
    for (const auto& name : keys->getMemberNames()) {
      const std::string key = folded(normalizedKey(name));
      if (key == wanted || key.compare(0, wanted.size() + 1, wanted + "\\") == 0) doomed.push_back(name);
    }
    for (const auto& name : doomed) keys->removeMember(name.data(), name.data() + name.size(), nullptr);
    return !doomed.empty();
  });
}

}  // namespace platform
