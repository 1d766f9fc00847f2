// The update information file, read by plain text search for its elements.
//
// Properties: parseUpdateInfo takes any document without throwing; the versions it keeps are in
// normal form and the expiry days never -1; the installer's name is the "file" element verbatim, and
// gets a path only when it passes the plain-name check, which then lies directly in "Updates". A name
// that passes the check is not empty, holds no "/", "\", ":" or NUL, and is not made of dots only.

#include <cstdint>
#include <memory>
#include <string>

#include "common/VersionChecker.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/OfflineUpdateChecker.h"
#include "logging/Logger.h"
#include "userlib/update/XmlHttpConfig.h"

namespace {

void checkPlainName(const std::string& name) {
  if (!IUpdateChecker::isPlainFileName(name)) return;
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos);
  FUZZ_CHECK(name.find_first_not_of('.') != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logger::get_logger("UpdateChecker")->set_level(logger::error);
    return true;
  }();
  (void)quiet;
  const std::string document(reinterpret_cast<const char*>(data), size);
  checkPlainName(document);

  fuzz::OfflineUpdateChecker checker;
  checker.parseUpdateInfo(document);
  const UpdateInfo info = checker.getUpdateInfo();
  FUZZ_CHECK(VersionChecker::normalize(info.latestVersion) == info.latestVersion);
  FUZZ_CHECK(VersionChecker::normalize(info.minimumVersion) == info.minimumVersion);
  FUZZ_CHECK(info.expiryDays != -1);
  FUZZ_CHECK(info.fileName == XmlHttpConfig().getValue(document, "file"));
  checkPlainName(info.fileName);
  const std::string path = info.updateFilePath.getUtf8String();
  if (IUpdateChecker::isPlainFileName(info.fileName)) {
    FUZZ_CHECK(info.updateFilePath.getParentPath() == "/base/Updates");
  } else {
    FUZZ_CHECK(path.empty());
  }
  return 0;
}
