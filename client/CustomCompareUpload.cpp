#include "client/CustomCompareUpload.h"

#include <exception>
#include <mutex>

namespace client {

CustomCompareUpload::CustomCompareUpload()
    : log_(logger::get_logger("CustomCompareUpload")),
      guard_(std::make_shared<TransferHookGuard<CustomCompareUpload>>(this)) {
  setFileFilterCallback([guard = guard_](const char* path) -> int {
    std::shared_lock<std::shared_mutex> lock(guard->mutex);
    if (guard->owner == nullptr || path == nullptr) return 1;
    return guard->owner->filter(path) ? 1 : 0;
  });
}

CustomCompareUpload::~CustomCompareUpload() {
  std::unique_lock<std::shared_mutex> lock(guard_->mutex);
  guard_->owner = nullptr;
}

std::shared_ptr<ExclusionFileStat> CustomCompareUpload::createFileStat(const std::string& name) {
  return std::make_shared<ExclusionFileStat>(fileops::FilePath(name));
}

bool CustomCompareUpload::filter(const std::string& path) {
  const bool tracing = log_->is_enabled(logger::trace);
  if (tracing) log_->trace("got compare event for file: ", path);
  bool excluded = false;
  try {
    excluded = createFileStat(path)->isExcluded();
  } catch (const std::exception& e) {
    log_->error("file check failed for ", path, ", sending it: ", e.what());
  }
  if (tracing) log_->trace("should transfer ", path, ": ", excluded ? " no" : " yes");
  return !excluded;
}

}  // namespace client
