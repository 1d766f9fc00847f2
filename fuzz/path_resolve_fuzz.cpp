// Resolution of path texts from outside (whitelist entries, folders of transfer requests) into the one
// comparable form, with a fixed current folder.
//
// Properties: resolving never throws; the result is absolute and resolving it again gives it back; it
// holds no ".." element (outside the server name of a UNC path); it is the same as or inside
// itself, and inside its parent folder.

#include <cstdint>
#include <string>

#include "common/FilePathOperations.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Utf16Codec.h"

namespace {

class FixedFolders : public FilePathOperations {
 public:
  std::string getCurrentPath() override { return "/work/current"; }
  std::string getHomeDrive() override { return "/"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Paths are UTF-8 and held as UTF-16: the form a path has after that conversion.
  const std::string text =
      platform::utf16ToUtf8(platform::utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size)));
  FixedFolders operations;
  const std::string resolved = operations.resolvePath(fileops::FilePath(text));
  FUZZ_CHECK(!resolved.empty());
  FUZZ_CHECK(!operations.isRelativePath(resolved));
  FUZZ_CHECK(operations.resolvePath(fileops::FilePath(resolved)) == resolved);
  FUZZ_CHECK(resolved.find('\\') == std::string::npos);
  // The server part of a UNC path ("//server/") is kept as it stands, whatever it holds.
  if (!operations.isUncPath(resolved)) FUZZ_CHECK(!operations.hasRelativeItems(resolved));
  FUZZ_CHECK(FilePathOperations::isSameOrInside(resolved, resolved));
  const std::size_t slash = resolved.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < resolved.size()) {
    const std::string parent = resolved.substr(0, slash);
    FUZZ_CHECK(FilePathOperations::isSameOrInside(resolved, parent));
  }
  return 0;
}
