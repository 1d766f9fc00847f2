/*
 * Opens a shared library at run time and hands out its functions as a table of pointers. load
 * fills the table once under the mutex; the pointers stay usable until the destructor closes the
 * library, so callers must keep the object alive while they use them.
 */
#include "portal/MediaInfoLibrary.h"

#include <dlfcn.h>

namespace {

template <typename F> bool bind(void* handle, const char* symbol, F& target) {
  target = reinterpret_cast<F>(::dlsym(handle, symbol));
  return target != nullptr;
}

}  // namespace

MediaInfoLibrary::MediaInfoLibrary(std::string name) : name_(std::move(name)) {}

MediaInfoLibrary::~MediaInfoLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::shared_ptr<MediaInfoLibrary> MediaInfoLibrary::shared() {
  static const std::shared_ptr<MediaInfoLibrary> library = std::make_shared<MediaInfoLibrary>();
  return library;
}

const MediaInfoLibrary::Api* MediaInfoLibrary::load() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ != nullptr) return &api_;
  // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded afterwards.
  void* handle = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  // Bound into a local table first, so a missing symbol leaves handle_ null and the next call
  // starts afresh.
  Api api{};
  if (!bind(handle, "MediaInfo_New", api.create) || !bind(handle, "MediaInfo_Delete", api.destroy) ||
      !bind(handle, "MediaInfo_Open", api.open) || !bind(handle, "MediaInfo_Close", api.close) ||
      !bind(handle, "MediaInfo_Inform", api.inform) || !bind(handle, "MediaInfo_Option", api.option)) {
    ::dlclose(handle);
    return nullptr;
  }
  handle_ = handle;
  api_ = api;
  ++loads_;
  return &api_;
}

int MediaInfoLibrary::loads() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}
