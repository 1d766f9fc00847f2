#include "config/ExclusionFileStat.h"

#include <algorithm>

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

ExclusionFileStat::ExclusionFileStat(fileops::FilePath path)
    : path_(std::move(path)), log_(logger::get_logger("ExclusionFileStat")) {}

bool ExclusionFileStat::isExcluded() { return isInExclusionList(path_); }

bool ExclusionFileStat::isInExclusionList(const fileops::FilePath& path) {
  names_ = ServiceContainer::resolve<IJsonConfig>()->getAutomaticExclusionList();
  std::string name = path.getFileName();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool excluded = std::find(names_.begin(), names_.end(), name) != names_.end();
  if (log_->is_enabled(logger::trace)) log_->trace("checking if ", name, " is in the exclusion list: ", excluded);
  return excluded;
}
