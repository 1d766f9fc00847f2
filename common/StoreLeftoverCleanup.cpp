/*
 * Gathers the application's folders, adds those holding the key file and the registry file, and
 * has each distinct one cleaned once. The whole list is built before the first removal. A
 * std::exception at any point ends the pass quietly.
 */
#include "common/StoreLeftoverCleanup.h"

#include <exception>
#include <string>
#include <vector>

#include "common/AppEnvironment.h"
#include "common/InstallationKeys.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "platform/RegistryStore.h"
#include "platform/StoreLeftovers.h"

namespace {

// Works on the text alone: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", the
// current folder.
std::string folderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

void removeStoreLeftoversOf(const AppEnvironment& environment) {
  try {
    fileops::FilePath logs = environment.getLogRootPath();
    logs.append(environment.getLogsFolderName());
    std::vector<std::string> folders;
    for (const fileops::FilePath& folder :
         {environment.getAppDataPath(), environment.getBasePath(), environment.getExclusionFolder(),
          environment.getManifestFolder(), environment.getTempManifestFolder(), environment.getPerfFolder(), logs})
      folders.push_back(folder.getUtf8String());
    folders.push_back(folderOf(tessarin::crypto::InstallationKeys::keyFilePath()));
    folders.push_back(folderOf(platform::RegistryStore::defaultFilePath()));
    std::vector<std::string> done;
    const auto log = logger::get_logger("StoreLeftovers");
    // Taken by value because the loop trims its copy: "/x/logs//" becomes "/x/logs", while "/"
    // stays as it is.
    for (std::string folder : folders) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (folder.empty()) continue;
      bool seen = false;
      // Compares trimmed text, so "/x" and "/x/" count as one folder, but two different paths to
      // the same folder do not.
      for (const std::string& earlier : done) seen = seen || earlier == folder;
      if (seen) continue;
      done.push_back(folder);
      if (const std::size_t removed = platform::removeStoreLeftovers(folder))
        if (log->is_enabled(logger::info))
          log->info("removed ", removed, " temporary file(s) of saves that did not end in ", logger::escaped(folder));
    }
  } catch (const std::exception&) {
    // A folder that cannot be named is not cleaned; the program's start goes on.
  }
}
