#pragma once
// MediaInfoLibrary: the media analysis library's C interface, opened with dlopen by its plain soname
// (kDefaultName: searched on the system library paths, never in the working folder) and bound to its
// six entry points. Wide text is wchar_t (UTF-32 here).
//
// The library is loaded at the first call of `load` and stays loaded for the life of the object
// (`shared()` lives for the process). Threads that meet a load in progress wait for it; a failed load
// (library or an entry point missing) is tried again at the next call. The name is a seam: a test
// names a missing file to see the extraction without the library.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

class MediaInfoLibrary {
 public:
  static constexpr const char* kDefaultName = "libmediainfo.so.0";

  struct Api {
    void* (*create)();                                                 // MediaInfo_New
    void (*destroy)(void*);                                            // MediaInfo_Delete
    std::size_t (*open)(void*, const wchar_t*);                        // MediaInfo_Open
    void (*close)(void*);                                              // MediaInfo_Close
    const wchar_t* (*inform)(void*, std::size_t);                      // MediaInfo_Inform
    const wchar_t* (*option)(void*, const wchar_t*, const wchar_t*);  // MediaInfo_Option
  };

  explicit MediaInfoLibrary(std::string name = kDefaultName);
  ~MediaInfoLibrary();
  MediaInfoLibrary(const MediaInfoLibrary&) = delete;
  MediaInfoLibrary& operator=(const MediaInfoLibrary&) = delete;

  // The process's library under kDefaultName.
  static std::shared_ptr<MediaInfoLibrary> shared();

  // The bound entry points, or null when the library cannot be loaded now.
  const Api* load();
  // How many loads succeeded (0 or 1); for tests of the once-per-process load.
  int loads() const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  void* handle_ = nullptr;
  Api api_{};
  int loads_ = 0;
};
