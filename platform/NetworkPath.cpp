#include "platform/NetworkPath.h"

#include <sys/vfs.h>

namespace platform {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The text without its last component: "/a/b" -> "/a", "/a" -> "/", "a" -> ".", and nothing once the
// root or "." has been reached.
std::optional<std::string> parentOf(const std::string& path) {
  if (path == "/" || path == ".") return std::nullopt;
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  const auto slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string(".");
  std::string::size_type cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace

std::optional<std::uint32_t> fileSystemTypeOf(const std::string& path) {
  struct statfs status;
  if (::statfs(path.c_str(), &status) != 0) return std::nullopt;
  // The magic numbers are 32-bit values; f_type is a signed long here.
  return static_cast<std::uint32_t>(status.f_type);
}

bool isNetworkFileSystemType(std::uint32_t type) {
  switch (type) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x5346414Fu:  // AFS
    case 0x73757245u:  // Coda
    case 0x564Cu:      // NCP
    case 0x65735546u:  // FUSE
      return true;
    default:
      return false;
  }
}

bool looksLikeUncPath(const std::string& text) {
  if (text.size() < 5 || !isSeparator(text[0]) || !isSeparator(text[1])) return false;
  std::string::size_type at = 2;
  const auto hostStart = at;
  while (at < text.size() && !isSeparator(text[at])) ++at;
  if (at == hostStart || at == text.size()) return false;
  ++at;  // the separator after the host
  return at < text.size() && !isSeparator(text[at]);
}

bool isNetworkPath(const std::string& text, const FileSystemTypeProbe& probe) {
  if (text.empty()) return false;
  if (looksLikeUncPath(text)) return true;
  std::optional<std::string> candidate = text;
  while (candidate) {
    if (const auto type = probe(*candidate)) return isNetworkFileSystemType(*type);
    candidate = parentOf(*candidate);
  }
  return false;
}

}  // namespace platform
