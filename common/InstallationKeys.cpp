/*
 * Loads an installation's keys from a text file, first creating that file with random values when
 * there is none. forInstallation caches the result by path and relies on loadOrCreate, which reads
 * the file back even after creating it, so a program that lost the creation race uses the winner's
 * values. One table drives both the generation and the length checks in parse, which computes the
 * derived key last, once all entries are known to be present.
 */
#include "common/InstallationKeys.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/OpensslInstance.h"
#include "platform/DurableWrite.h"
#include "platform/ErrorText.h"
#include "platform/UserDataFolder.h"

namespace tessarin {
namespace crypto {
namespace {

struct Entry {
  const char* name;
  bytes_t InstallationKeys::*field;
  // Lengths in bytes after hex decoding: the accepted range, then the size written to a new file.
  std::size_t minimum, maximum, generated;
};

const Entry kEntries[] = {
    {"token-key", &InstallationKeys::tokenKey, 32, 32, 32},
    {"token-iv", &InstallationKeys::tokenIv, 16, 16, 16},
    {"local-data-key", &InstallationKeys::localDataKey, 32, 32, 32},
    {"local-data-nonce-key", &InstallationKeys::localDataNonceKey, 16, 64, 32},
};

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& reason) {
  throw std::runtime_error(what + " installation key file \"" + path + "\": " + reason);
}

std::string toHex(const bytes_t& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string freshContent(const std::string& path) {
  std::string content =
      "# Key material of this installation, shared by all of its programs. Keep it secret; replacing it\n"
      "# makes the stored tokens and the local certificate files unreadable.\n";
  for (const Entry& entry : kEntries) {
    bytes_t bytes(entry.generated);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      fail("Cannot create", path, "the random generator failed");
    content += std::string(entry.name) + "=" + toHex(bytes) + "\n";
  }
  return content;
}

// Writes a complete file beside `path` and links it into place, so that a reader never sees a partial
// file and, of two programs creating it at once, the first one's file is kept.
void createKeyFile(const std::string& path) {
  const std::filesystem::path target(path);
  std::error_code ignored;
  // A failure here is not lost: mkstemp then fails in the missing folder and its error is
  // reported.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);

  // Named with the writer's pid, so that a later start can tell the leftover of a killed creation
  // (platform::removeStoreLeftovers) from one still being written.
  std::string temporary = path + ".new-" + std::to_string(::getpid()) + "-XXXXXX";
  // Replaces the X characters in place, so the string holds the real name afterwards. The file
  // lies beside the target because a hard link cannot cross file systems.
  const int fd = ::mkstemp(&temporary[0]);  // mode 0600
  if (fd < 0) fail("Cannot create", path, platform::errorText(errno));
  const std::string content = freshContent(path);
  const int writeError = platform::writeAllAndSync(fd, content.data(), content.size());
  ::close(fd);
  if (writeError != 0) {
    ::unlink(temporary.c_str());
    fail("Cannot create", path, platform::errorText(writeError));
  }
  // Unlike a rename, link refuses to replace an existing file.
  const int linked = ::link(temporary.c_str(), path.c_str());
  // Saved before unlink, which may change errno.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  // EEXIST means another program has put its file there first. That counts as success, and
  // loadOrCreate goes on to read that file.
  if (linked != 0 && linkError != EEXIST) fail("Cannot create", path, platform::errorText(linkError));
  if (linked == 0) {
    // Make the new name durable, so a crash cannot lose the file after data sealed with its keys is stored.
    platform::syncFolder(target.has_parent_path() ? target.parent_path().string() : ".");
  }
}

InstallationKeys parse(const std::string& path, const std::string& content) {
  InstallationKeys keys;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    // Accepts files with CRLF line ends, where getline leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) fail("Invalid", path, "a line without \"=\"");
    const std::string name = line.substr(0, equals);
    for (const Entry& entry : kEntries) {
      // A name outside the table matches nothing and its line is ignored; when a name is repeated,
      // the last value wins.
      if (name != entry.name) continue;
      try {
        keys.*entry.field = decode_hex(line.substr(equals + 1));
        check_length_range((keys.*entry.field).size(), entry.minimum, entry.maximum);
      } catch (const std::exception& e) {
        // Adds the file and the entry name to the decoding or length error, but not the value,
        // which is secret.
        fail("Invalid", path, name + ": " + e.what());
      }
    }
  }
  // Each minimum is above zero, so an empty field can only mean that the entry never appeared.
  for (const Entry& entry : kEntries)
    if ((keys.*entry.field).empty()) fail("Invalid", path, std::string("no ") + entry.name);
  keys.tokenCheckedKey = InstallationKeys::deriveKey(keys.tokenKey, InstallationKeys::kTokenCheckedKeyLabel);
  return keys;
}

}  // namespace

bytes_t InstallationKeys::deriveKey(const bytes_t& secret, const std::string& label) {
  SSLhelper::openssl_instance::get();
  // Room for the largest digest; HMAC-SHA256 fills 32 bytes and the rest is cut off below.
  bytes_t derived(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(label.data()), label.size(), derived.data(), derived.size(),
                 &length) ||
      length != 32)
    throw std::runtime_error("Cannot derive a key: the cipher library's HMAC failed");
  derived.resize(length);
  return derived;
}

std::string InstallationKeys::keyFilePath() {
  const char* configured = std::getenv("TESSARIN_KEY_FILE");
  // A variable set to the empty text counts as not set.
  if (configured && *configured) return configured;
  return platform::applicationDataFolder() + "/installation.keys";
}

InstallationKeys InstallationKeys::loadOrCreate(const std::string& path) {
  SSLhelper::openssl_instance::get();
  if (::access(path.c_str(), F_OK) != 0) {
    // Only a missing file leads to creation. Other errors, such as a folder that may not be
    // searched, are reported, since a key file may exist there.
    if (errno != ENOENT) fail("Cannot read", path, platform::errorText(errno));
    createKeyFile(path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("Cannot read", path, platform::errorText(errno));
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("Cannot read", path, "read error");
  return parse(path, content);
}

std::shared_ptr<const InstallationKeys> InstallationKeys::forInstallation() {
  static std::mutex mutex;
  // Never deleted, so the cache stays usable for code that runs during static destruction.
  static auto* loaded = new std::map<std::string, std::shared_ptr<const InstallationKeys>>();
  const std::string path = keyFilePath();
  // Held during the load too, so threads asking at once cause one read.
  std::lock_guard<std::mutex> lock(mutex);
  auto& keys = (*loaded)[path];
  // If loading throws, the map keeps a null entry and the next call tries again.
  if (!keys) keys = std::make_shared<const InstallationKeys>(loadOrCreate(path));
  return keys;
}

}  // namespace crypto
}  // namespace tessarin
