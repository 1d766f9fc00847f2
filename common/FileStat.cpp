#include "common/FileStat.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem.hpp>

#include "logging/LogText.h"
#include "logging/Logger.h"
#include "platform/FileCopy.h"
#include "platform/FolderEntries.h"

namespace fileops {

namespace fs = boost::filesystem;

namespace {

fs::path nativeOf(const FilePath& path) { return fs::path(path.getUtf8String()); }

// Copies the files of a folder walk on a few threads of its own. Creating a file is the file system's
// work, one file after another on one thread; several threads creating files at once are done sooner.
// The walk adds a file once its folder exists; finish() returns when every file added is copied. A copy
// that fails is reported to `failed` (on the copying thread) with the entry's tail and the errno value.
class FileCopyPool {
 public:
  using Failed = std::function<void(const std::string& tail, int error)>;

  explicit FileCopyPool(Failed failed) : failed_(std::move(failed)) {
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~FileCopyPool() { finish(); }
  FileCopyPool(const FileCopyPool&) = delete;
  FileCopyPool& operator=(const FileCopyPool&) = delete;

  void add(std::string from, std::string to, std::string tail, bool replace) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, so that a walk far ahead of the copies holds no more than a few paths in memory.
    roomLeft_.wait(lock, [this] { return jobs_.size() < kMaxQueued; });
    jobs_.push_back(Job{std::move(from), std::move(to), std::move(tail), replace});
    workReady_.notify_one();
  }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
    }
    workReady_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Job {
    std::string from, to, tail;
    bool replace;
  };
  static constexpr std::size_t kMaxQueued = 4096;

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      workReady_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      roomLeft_.notify_one();
      lock.unlock();
      const int error =
          job.replace ? platform::replaceWithCopy(job.from, job.to) : platform::copyFileContents(job.from, job.to);
      if (error != 0) {
        try {
          failed_(job.tail, error);
        } catch (...) {
        }
      }
      lock.lock();
    }
  }

  const Failed failed_;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable roomLeft_;
  std::deque<Job> jobs_;
  bool finishing_ = false;
  std::vector<std::thread> threads_;
};

// Copies one entry of a folder walk as its kind says: a folder is made with the source folder as its
// template, a file is handed to the pool, a link is copied as a link. An existing target is an error,
// unless `replace`: then a folder merges with a folder (never with a link to one), and a file or a
// link replaces a file or a link. `descend` turns false for a folder whose place holds something other
// than a folder: what lies below it would land wherever a link there leads.
void copyEntry(const fs::path& from, const fs::file_status& status, const fs::path& to, const std::string& tail,
               bool replace, FileCopyPool& files, boost::system::error_code& ec, bool& descend) {
  boost::system::error_code probe;
  const fs::file_status existing = fs::symlink_status(to, probe);
  const bool inTheWay = fs::exists(existing);
  const bool folderInTheWay = fs::is_directory(existing);
  if (fs::is_symlink(status)) {
    if (inTheWay && replace && !folderInTheWay) fs::remove(to, ec);
    if (!ec) fs::copy_symlink(from, to, ec);
  } else if (fs::is_directory(status)) {
    descend = !inTheWay || folderInTheWay;
    if (inTheWay && !(replace && folderInTheWay))
      ec = boost::system::errc::make_error_code(boost::system::errc::file_exists);
    else if (!inTheWay)
      fs::create_directory(to, from, ec);
  } else if (fs::is_regular_file(status)) {
    // Each copy is flushed by the pool's thread, beside the others.
    files.add(from.string(), to.string(), tail, replace);
  } else {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
  }
}

// Flushes a folder's entries to disk; 0 or the errno.
int flushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

FileStat::FileStat(const FilePath& path) : path_(path), log_(logger::get_logger("FileStat")) { refresh(); }

FileStat::~FileStat() = default;

void FileStat::refresh() {
  try {
    const fs::file_status status = fs::status(nativeOf(path_));
    type_ = static_cast<std::int32_t>(status.type());
    permissions_ = static_cast<std::int32_t>(status.permissions());
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Failed to get stat for file '", path_.getFileName(), "' : ", e.what());
  }
}

bool FileStat::isFolder() const { return path_.exists() && type_ == kDirectoryFile; }

std::uint64_t FileStat::getSize() {
  if (!path_.exists()) return 0;
  if (type_ == kDirectoryFile) {
    const std::int64_t size = calculateFolderSize(path_);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
  }
  return fs::file_size(nativeOf(path_));
}

FilePath FileStat::copyTo(const FilePath& fileName, const FilePath& destinationFolder) {
  try {
    FilePath target(destinationFolder);
    target.createFolder();
    target.append(fileName);
    // Whole or not at all under the new name, and on disk once it is there.
    if (const int error = platform::copyIntoPlace(path_.getUtf8String(), target.getUtf8String())) {
      if (log_->is_enabled(logger::error))
        log_->error("Cannot copy file: ", logger::escaped(path_.getUtf8String()), " to ",
                    logger::escaped(target.getUtf8String()), ": ",
                    boost::system::error_code(error, boost::system::system_category()).message());
      return FilePath();
    }
    return target;
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot copy file: ", logger::escaped(e.what()));
    return FilePath();
  }
}

bool FileStat::copyFolder(const FilePath& destination) {
  std::size_t skipped = 0;
  return copyTree(destination, false, skipped);
}

bool FileStat::copyFolderReplacing(const FilePath& destination) {
  std::size_t skipped = 0;
  return copyTree(destination, true, skipped) && skipped == 0;
}

bool FileStat::copyTree(const FilePath& destination, bool replace, std::size_t& skipped) {
  FilePath(destination).createFolder();
  const std::string source = path_.getUtf8String();
  const std::string target = destination.getUtf8String();
  if (!path_.exists() || type_ != kDirectoryFile) {
    if (log_->is_enabled(logger::error)) log_->error("cannot create directory: ", logger::escaped(target));
    return false;
  }
  // Names on disk may hold any byte but '/' and NUL: in a log line they are escaped, so that a name
  // cannot start a line of its own.
  const std::string sourceShown = logger::escaped(source);
  const std::string targetShown = logger::escaped(target);
  std::atomic<std::size_t> failures{0};
  std::vector<std::string> folders;
  auto failedLine = [this, &sourceShown, &targetShown, &failures](const std::string& tail, const std::string& reason) {
    ++failures;
    if (log_->is_enabled(logger::error))
      log_->error("cannot copy ", logger::escaped(tail), " from folder '", sourceShown, "' to '", targetShown,
                  "'. Error: ", reason);
  };
  try {
    // Its destructor waits for the copies handed to it, also when the walk throws.
    FileCopyPool files([&failedLine](const std::string& tail, int error) {
      failedLine(tail, boost::system::error_code(error, boost::system::system_category()).message());
    });
    // Folders already walked, by identity: a link or mount that leads back into the tree is not
    // entered again, and a destination inside the source is never copied into itself.
    std::set<platform::FileIdentity> visited;
    // The folders whose entries the copy made or changed: each is flushed once its files are in it.
    folders.push_back(target);
    platform::FileIdentity identity;
    if (platform::fileIdentity(source, identity) == 0) visited.insert(identity);
    platform::FileIdentity destinationIdentity;
    const bool destinationKnown = platform::fileIdentity(target, destinationIdentity) == 0;

    for (fs::recursive_directory_iterator it{fs::path(source)}, end; it != end; ++it) {
      const std::string entry = it->path().string();
      std::string tail = entry;
      const std::size_t at = tail.find(source);
      if (at != std::string::npos) tail.erase(at, source.size());
      const fs::file_status status = it->symlink_status();
      if (fs::is_directory(status) && platform::fileIdentity(entry, identity) == 0) {
        if (destinationKnown && identity == destinationIdentity) {
          it.disable_recursion_pending();
          continue;
        }
        if (!visited.insert(identity).second) it.disable_recursion_pending();
      }
      // The entry's name as the bytes it has on disk: a name that is not UTF-8 would change on its way
      // through a FilePath, and the copy would hold a file the source does not.
      const fs::path copy(target + tail);
      boost::system::error_code ec;
      bool descend = true;
      copyEntry(it->path(), status, copy, tail, replace, files, ec, descend);
      if (ec) failedLine(tail, ec.message());
      if (!descend) it.disable_recursion_pending();
      if (!ec && descend && fs::is_directory(status)) folders.push_back(copy.string());
    }
    files.finish();
    skipped = failures;
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("cannot copy contents of folder: ", sourceShown, " to: ", targetShown, " error: ",
                  logger::escaped(e.what()));
    return false;
  }
  // Only what the copy wrote is made durable: its files were flushed one by one, and now its folders
  // (the destination's own entry in its parent included). The whole file system never is: that would
  // wait for every other program's pending writes.
  const std::size_t slash = target.find_last_of('/', target.size() > 1 ? target.size() - 2 : 0);
  folders.push_back(slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash));
  for (const std::string& folder : folders) {
    if (const int error = flushFolder(folder)) {
      if (log_->is_enabled(logger::error))
        log_->error("cannot flush the copy of folder: ", sourceShown, " to: ", targetShown, " (folder ",
                    logger::escaped(folder), ") error: ",
                    boost::system::error_code(error, boost::system::system_category()).message());
      return false;
    }
  }
  return true;
}

}  // namespace fileops
