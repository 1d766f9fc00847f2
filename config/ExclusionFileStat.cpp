/*
 * Decides by name whether an item is left out, and builds the folder test on that name test: the
 * walk applies it to the direct entries and stops at the first that fails. The list is fetched
 * again for each name.
 */
#include "config/ExclusionFileStat.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

ExclusionFileStat::ExclusionFileStat(fileops::FilePath path)
    : path_(std::move(path)), log_(logger::get_logger("ExclusionFileStat")) {}

bool ExclusionFileStat::isExcluded() { return isInExclusionList(path_); }

bool ExclusionFileStat::isInExclusionList(const fileops::FilePath& path) {
  names_ = ServiceContainer::resolve<IJsonConfig>()->getAutomaticExclusionList();
  std::string name = path.getFileName();
  // "Thumbs.DB" becomes "thumbs.db", while the bytes of non-ASCII UTF-8 letters stay as they are.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool excluded = std::find(names_.begin(), names_.end(), name) != names_.end();
  if (log_->is_enabled(logger::trace)) log_->trace("checking if ", name, " is in the exclusion list: ", excluded);
  return excluded;
}

bool ExclusionFileStat::emptyExceptForExcludedFiles() {
  namespace fs = std::filesystem;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(path_.getUtf8String()))) {
      // is_directory follows symbolic links, so a link to a folder counts as a sub-folder.
      if (entry.is_directory()) return false;
      if (!isInExclusionList(fileops::FilePath(entry.path().u8string()))) return false;
    }
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error(" exception in emptyExceptForExcludedFiles ", e.what());
  }
  return true;
}
