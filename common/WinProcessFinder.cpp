/*
 * Answers which running processes have a program file of a given name, by listing the process ids
 * and reading each one's image path. With an installation folder, the folder is resolved once per
 * search and each id has to pass isInstalledProcess; without one, getProcessImageNames collects
 * the paths and only the names are compared. Nothing is cached between calls, so an answer is a
 * snapshot: a process may end, or its id be reused, right after it.
 */
#include "common/WinProcessFinder.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "logging/Logger.h"
#include "platform/ErrorText.h"
#include "platform/ProcessList.h"

namespace {

// Letters A to Z lower-cased, as the default locale does; other bytes (UTF-8 sequences) unchanged.
std::string lowerCased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

WinProcessFinder::WinProcessFinder(const fileops::FilePath& installationFolder) : installation_(installationFolder) {}

bool WinProcessFinder::isRunning(const fileops::FilePath& name) { return !findProcessIds(name).empty(); }

std::vector<std::uint32_t> WinProcessFinder::findProcessIds(const fileops::FilePath& name) {
  std::vector<std::uint32_t> ids;
  if (const int failure = platform::listProcessIds(ids)) {
    if (log()->is_enabled(logger::debug)) log()->debug("Listing processes failed: ", platform::errorText(failure));
    throw std::runtime_error("Could not enum processes");
  }
  const std::string wanted = name.getUtf8String();
  std::vector<std::uint32_t> found;
  if (!installation_) {
    for (const auto& [id, image] : getProcessImageNames(ids))
      if (imageHasName(image, wanted)) found.push_back(id);
    return found;
  }
  const std::string folder = canonicalFolder(*installation_);
  // canonicalFolder gives an empty string for any error in resolving the folder, so the search
  // then finds nothing instead of throwing.
  if (folder.empty()) return found;
  for (const std::uint32_t id : ids) {
    std::string image;
    if (platform::processImagePath(id, image) == 0 && isInstalledProcess(id, image, folder, wanted)) found.push_back(id);
  }
  return found;
}

std::string WinProcessFinder::canonicalFolder(const fileops::FilePath& folder) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(folder.getUtf8String(), error);
  return error ? std::string() : canonical.string();
}

bool WinProcessFinder::isInstalledProcess(std::uint32_t id, const std::string& imagePath,
                                          const std::string& canonicalFolder, const std::string& name) {
  const std::size_t slash = imagePath.rfind('/');
  // The last slash has to sit exactly at the folder's length, which admits direct children only.
  // For the folder /opt/app (8 characters), /opt/app/Tool has its last slash at 8 and passes;
  // /opt/app/bin/Tool has it at 12 and fails. A path without a slash gives npos and fails too.
  if (canonicalFolder.empty() || slash != canonicalFolder.size() || imagePath.compare(0, slash, canonicalFolder) != 0 ||
      !imageHasName(imagePath, name))
    return false;
  std::uint32_t owner = 0;
  return platform::processUserId(id, owner) == 0 && owner == platform::currentUserId();
}

std::map<std::uint32_t, std::string> WinProcessFinder::getProcessImageNames(const std::vector<std::uint32_t>& ids) {
  // Ordered by id, so the machine-wide search yields ascending ids whatever the order of the list
  // passed in.
  std::map<std::uint32_t, std::string> images;
  for (const std::uint32_t id : ids) {
    std::string image;
    const int failure = platform::processImagePath(id, image);
    if (failure == 0) {
      images.emplace(id, lowerCased(std::move(image)));
    } else if (failure != EACCES && failure != ENOENT && failure != EPERM && log()->is_enabled(logger::debug)) {
      // Other users' processes, kernel threads and processes that just ended are skipped silently.
      log()->debug("Failed to get full name of running process with pid ", id, ", error: ", failure);
    }
  }
  return images;
}

bool WinProcessFinder::imageHasName(const std::string& imagePath, const std::string& name) {
  const std::size_t slash = imagePath.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string fileName = lowerCased(imagePath.substr(start));
  // Without the test for an empty file name, a path ending in a slash would match an empty name.
  return !fileName.empty() && fileName == lowerCased(name);
}
