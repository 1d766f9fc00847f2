/*
 * Turns names sent by the peer into paths below a root, hashes ranges of files and creates
 * folders. relativeName works on text alone and does not touch the disk, so it neither resolves
 * symbolic links nor checks that the file exists. The other two use POSIX calls and report failure
 * through an empty result or false. No state is kept between calls.
 */
#include "tests/engine/transfer_server/LocalFiles.h"

#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace localfiles {

std::optional<std::string> relativeName(const std::string& name, bool fromRoot) {
  std::string text = name;
  for (char& c : text)
    if (c == '\\') c = '/';
  const bool drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  if (drive) text.erase(0, 2);
  if ((drive || (!text.empty() && text[0] == '/')) && !fromRoot) return std::nullopt;
  std::string result;
  std::size_t at = 0;
  // The bound includes size() so that empty text and a trailing '/' give one last empty part,
  // which is dropped. With fromRoot, "C:\a\.\b" becomes "a/b".
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") result += (result.empty() ? "" : "/") + part;
    at = end + 1;
  }
  return result;
}

std::optional<std::array<std::uint8_t, 20>> sha1OfRange(const std::string& path, std::uint64_t start,
                                                        std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  std::uint64_t done = 0;
  bool ok = true;
  while (ok && done < length) {
    char chunk[65536];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, length - done));
    const ssize_t got = ::pread(fd, chunk, want, static_cast<off_t>(start + done));
    // End of file before `length` bytes is a failure; an interrupted read is tried again.
    if (got <= 0) ok = got == 0 ? false : errno == EINTR;
    if (got > 0) {
      EVP_DigestUpdate(context, chunk, static_cast<std::size_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
  }
  std::array<std::uint8_t, 20> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest.data(), &size);
  EVP_MD_CTX_free(context);
  ::close(fd);
  if (!ok) return std::nullopt;
  return digest;
}

bool makeFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    // Acts at each '/' and at the end: "a/b" makes "a", then "a/b". Starting at 1 skips a leading
    // '/'.
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported for a plain file, so the final path is checked to be a folder.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace localfiles
