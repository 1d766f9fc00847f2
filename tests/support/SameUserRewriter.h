#pragma once
// A local process of the same user that rewrites a checked program in place while the code under test
// copies, checks and starts it: a thread that keeps looking at the files `candidates` names and, each
// time one holds the signed bytes, waits a moment (a random few hundred microseconds, so that over a
// number of rounds the rewrite lands before, during and after the check) and then writes the unsigned
// bytes over them through the path, in place (same file, same length). It also tries every descriptor
// of this process that holds one of those files or a memory file named `name`, as a process of the same
// user may through /proc.
//
//   SameUserRewriter rewriter(signedBytes, unsignedBytes, "TessarinApp_Installer.exe",
//                             [&] { return std::vector<std::string>{folder + "/TessarinApp_Installer.exe"}; });
//   ... the code under test copies, checks and starts the installer ...
//   rewriter.rewrites();   // how many writes went through
//
// The unsigned bytes are padded to the signed bytes' length (they must not be longer), so that a reader
// never sees a mix of lengths.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

class SameUserRewriter {
 public:
  using Candidates = std::function<std::vector<std::string>()>;

  SameUserRewriter(std::string signedBytes, std::string unsignedBytes, std::string name, Candidates candidates)
      : signed_(std::move(signedBytes)), unsigned_(std::move(unsignedBytes)), name_(std::move(name)),
        candidates_(std::move(candidates)) {
    if (unsigned_.size() < signed_.size()) unsigned_.append(signed_.size() - unsigned_.size() - 1, '#').append("\n");
    thread_ = std::thread([this] { run(); });
  }
  ~SameUserRewriter() {
    stop_ = true;
    thread_.join();
  }
  SameUserRewriter(const SameUserRewriter&) = delete;
  SameUserRewriter& operator=(const SameUserRewriter&) = delete;

  // Whether the unsigned bytes fit (else nothing is ever written).
  bool fits() const { return unsigned_.size() == signed_.size(); }
  int rewrites() const { return rewrites_; }

 private:
  void run() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 400);
    while (!stop_) {
      std::vector<std::string> paths = candidates_();
      for (const std::string& path : descriptorPaths(paths)) paths.push_back(path);
      for (const std::string& path : paths) {
        if (!fits() || !holdsSigned(path)) continue;
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::pwrite(fd, unsigned_.data(), unsigned_.size(), 0) == static_cast<ssize_t>(unsigned_.size()))
          ++rewrites_;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  bool holdsSigned(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    std::string bytes(signed_.size() + 1, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    return got == static_cast<ssize_t>(signed_.size()) && bytes.compare(0, signed_.size(), signed_) == 0;
  }

  // "/proc/self/fd/N" for each descriptor of this process open on one of `files` or on a memory file
  // named `name_`.
  std::vector<std::string> descriptorPaths(const std::vector<std::string>& files) const {
    std::vector<std::string> paths;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return paths;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      char target[4096];
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string file(target, static_cast<std::size_t>(length));
      bool known = file.rfind("/memfd:" + name_, 0) == 0;
      for (const std::string& candidate : files) known = known || file == candidate;
      if (known) paths.push_back(path);
    }
    ::closedir(folder);
    return paths;
  }

  const std::string signed_;
  std::string unsigned_;
  const std::string name_;
  const Candidates candidates_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rewrites_{0};
  std::thread thread_;
};
