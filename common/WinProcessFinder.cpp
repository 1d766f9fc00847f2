#include "common/WinProcessFinder.h"

#include <cerrno>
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

bool WinProcessFinder::isRunning(const fileops::FilePath& name) { return !findProcessIds(name).empty(); }

std::vector<std::uint32_t> WinProcessFinder::findProcessIds(const fileops::FilePath& name) {
  std::vector<std::uint32_t> ids;
  if (const int failure = platform::listProcessIds(ids)) {
    if (log()->is_enabled(logger::debug)) log()->debug("Listing processes failed: ", platform::errorText(failure));
    throw std::runtime_error("Could not enum processes");
  }
  const std::string wanted = name.getUtf8String();
  std::vector<std::uint32_t> found;
  for (const auto& [id, image] : getProcessImageNames(ids))
    if (imageHasName(image, wanted)) found.push_back(id);
  return found;
}

std::map<std::uint32_t, std::string> WinProcessFinder::getProcessImageNames(const std::vector<std::uint32_t>& ids) {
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
  return !fileName.empty() && fileName == lowerCased(name);
}
