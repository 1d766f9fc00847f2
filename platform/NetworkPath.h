#pragma once
// Whether a folder lies on a network share: the test that tells a watched folder's pipeline to follow
// the desktop's network connectivity reports.
//
// A text that looks like a UNC path (two separators, "//" or "\\" in any mix, then a host, a separator
// and a share, each non-empty) is a network path whatever the local file system says. Any other text
// is asked of the file system: the type statfs(2) gives for the folder or, when that fails (a folder
// not yet made, or unreachable), for its nearest parent that answers. The network types are NFS, SMB,
// CIFS, SMB2, AFS, Coda, NCP and FUSE (sshfs and its kind). A text for which nothing answers, the
// empty text included, is local.
//
// The statfs answer is a parameter, so tests name any file-system type without a real share. Never
// throws; no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The file-system type (statfs f_type) of `path`, or nothing when statfs fails.
using FileSystemTypeProbe = std::function<std::optional<std::uint32_t>(const std::string& path)>;

// The real probe: statfs(2).
std::optional<std::uint32_t> fileSystemTypeOf(const std::string& path);

// Whether the f_type value is one of the network file systems above.
bool isNetworkFileSystemType(std::uint32_t type);

// Whether the text names a UNC path: "//host/share..." or "\\host\share...".
bool looksLikeUncPath(const std::string& text);

// The test itself; see the contract above.
bool isNetworkPath(const std::string& text, const FileSystemTypeProbe& probe = fileSystemTypeOf);

}  // namespace platform
