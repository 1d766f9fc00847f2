/*
 * Walks a directory tree depth first, with an explicit stack of frames, and hands matching entries
 * to a callback. path_walk converts its texts to UTF-16 and goes through path_walk_w, which builds
 * one walker per call. There run() opens the top directory, enter() lists a directory and reports
 * what will not be descended into, and visit() pushes a frame for a subdirectory the walk may
 * enter. A frame keeps its directory in two spellings, one for reports and one for system calls.
 * stack_ also serves as the record of enclosing directories for the cycle check.
 */
#include "engine/platform/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"
#include "engine/platform/path_match.h"

namespace {

// Counted in UTF-16 units; it bounds the directory passed in as well as the paths built from it.
constexpr size_t kLongestEntryPath = FS_PATH_UNITS - 1;

// The name is held twice: the bytes read from the directory serve for sorting and opening, the
// UTF-16 form for matching and for reported paths. identity is taken at listing time, so that
// visit() can compare it with what it opens later.
struct entry {
  std::string native_name;
  std::u16string name;
  fs_stat_record status;
  fs_identity identity;
  bool matches;
};

// One directory the walk is inside: its subdirectories still to visit, and the entry that led here
// (reported once the directory is done).
struct frame {
  std::u16string path;
  std::string native;
  fs_identity identity;
  std::vector<entry> subdirectories;
  // Index of the first subdirectory not yet visited; at the end of the list the directory is
  // finished.
  size_t next = 0;
  // Stays false for the top directory, which is not reported itself; visit() sets it from the name
  // match.
  bool report_self = false;
  fs_stat_record self_status{};
};

// Device and inode identify a directory whatever path led to it. The major number fills the upper
// 32 bits and the minor the lower ones: device 8:1 gives 0x800000001.
fs_identity identity_of(const struct stat& st) {
  fs_identity id;
  id.device = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  id.inode = st.st_ino;
  return id;
}

bool is_directory(const fs_stat_record& status) { return status.attributes & FS_ATTR_DIRECTORY; }
bool is_link(const fs_stat_record& status) { return (status.mode & FS_MODE_TYPE) == FS_MODE_SYMLINK; }

// Expects resolved paths. The character after the common prefix must be '/' or the end, otherwise
// "/a/bc" would count as inside "/a/b". The root ends in its own separator and needs the separate
// test.
bool inside(const std::string& top, const std::string& path) {
  if (top == "/") return true;
  return path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
}

std::string join_native(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

class walker {
 public:
  walker(const char16_t* pattern, bool recurse, path_walk_callback_w callback, void* user)
      : pattern_(pattern), recurse_(recurse), callback_(callback), user_(user) {}

  // Each turn of the loop visits one more subdirectory of the innermost frame or, when none is
  // left, pops that frame and reports it. With subdirectories a and b, a is pushed, worked
  // through, popped and reported before b is touched.
  int32_t run(const char16_t* directory) {
    std::string native;
    int32_t error = fs_native_path_w(directory, native);
    if (error != 0) return fail(error);
    // The top directory may itself be a link, so this open follows links.
    int fd = open_directory(native, false);
    if (fd < 0) return fail(fs_error_from_errno(errno));
    char* real = ::realpath(native.c_str(), nullptr);
    if (!real) {
      ::close(fd);
      return fail(fs_error_from_errno(errno));
    }
    top_real_ = real;
    std::free(real);

    frame top;
    top.path = directory;
    top.native = native;
    if (!enter(top, fd)) return 0;
    stack_.push_back(std::move(top));
    while (!stack_.empty()) {
      frame& current = stack_.back();
      if (current.next < current.subdirectories.size()) {
        // The index advances before the call: visit() may push a frame and reallocate stack_,
        // which leaves current dangling.
        if (!visit(current.subdirectories[current.next++], stack_.size() - 1)) return 0;
        continue;
      }
      const bool report = current.report_self;
      // Everything the report needs leaves the frame first, because pop_back() destroys the object
      // current refers to.
      const std::u16string path = std::move(current.path);
      const fs_stat_record status = current.self_status;
      stack_.pop_back();
      if (report && !callback_(user_, path.c_str(), &status)) return 0;
    }
    return 1;
  }

 private:
  static int32_t fail(int32_t number) {
    fs_fail(number);
    return 0;
  }

  static int open_directory(const std::string& native, bool no_follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd;
    do {
      fd = ::open(native.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  // The path of an entry of the directory at `directory`, or false when it would be too long.
  bool entry_path(const std::u16string& directory, const std::u16string& name, std::u16string& path) {
    path = directory;
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    path += name;
    if (path.size() <= kLongestEntryPath) return true;
    fs_fail(ERR_RT_ENAMETOOLONG);
    return false;
  }

  // Lists the directory open as fd (taking the descriptor), reports its first-pass entries and keeps
  // its subdirectories. False when the walk ends.
  bool enter(frame& f, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      fs_fail_errno(errno);
      ::close(fd);
      return false;
    }
    // Read from the open descriptor, so it describes the directory being listed even if the path
    // has come to name another.
    f.identity = identity_of(st);
    std::vector<entry> entries;
    if (!list(f.native, fd, entries)) return false;
    for (entry& e : entries) {
      // Without recurse, directories skip this branch and are reported in name order among the
      // files.
      if (recurse_ && is_directory(e.status)) {
        f.subdirectories.push_back(std::move(e));
        continue;
      }
      if (!e.matches) continue;
      std::u16string path;
      if (!entry_path(f.path, e.name, path)) return false;
      if (!callback_(user_, path.c_str(), &e.status)) return false;
    }
    return true;
  }

  // Owns fd from the start: closer closes it along with the stream, and the failed fdopendir
  // branch closes it directly. It is therefore closed before enter() makes its callbacks.
  bool list(const std::string& native, int fd, std::vector<entry>& entries) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      fs_fail_errno(errno);
      ::close(fd);
      return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) {
          fs_fail_errno(errno);
          return false;
        }
        break;
      }
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      entry e;
      if (fs_lstat_at(::dirfd(dir), name.c_str(), join_native(native, name), &e.status, &e.identity) != 0)
        continue;  // status unreadable: left out
      fs_text_to_utf16(name.c_str(), e.name, static_cast<size_t>(-1));
      e.matches = path_match(pattern_, e.name.c_str()) != 0;
      e.native_name = name;
      entries.push_back(std::move(e));
    }
    // readdir promises no order, so sorting is what makes the sequence of callbacks repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.native_name < b.native_name; });
    return true;
  }

  // Looks at the enclosing directories only. A directory finished earlier can be walked again
  // through a link elsewhere in the tree.
  bool on_chain(const fs_identity& id) const {
    return std::any_of(stack_.begin(), stack_.end(), [&id](const frame& f) { return f.identity == id; });
  }

  // Descends into a subdirectory of stack_[parent] (pushing its frame), or reports it at once when it
  // is not to be entered. False when the walk ends.
  bool visit(const entry& e, size_t parent) {
    std::u16string path;
    if (!entry_path(stack_[parent].path, e.name, path)) return false;
    const std::string native = join_native(stack_[parent].native, e.native_name);
    int fd = -1;
    if (is_link(e.status)) {
      fd = open_link_target(native);
    } else if (!on_chain(e.identity)) {
      // Not following links makes the open fail if a link has taken the directory's place; the
      // identity comparison catches a different directory put there.
      fd = open_directory(native, true);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0 || !(identity_of(st) == e.identity)) {
        // Replaced since it was listed (by a link, perhaps): not listable as what it was.
        if (fd >= 0) ::close(fd);
        fs_fail_errno(fd < 0 ? errno : ENOENT);
        return false;
      }
    }
    if (fd < 0) {
      // Not entered: a link out of the tree or into a cycle, or a directory already being walked.
      return !e.matches || callback_(user_, path.c_str(), &e.status);
    }
    frame child;
    child.path = std::move(path);
    child.native = native;
    child.report_self = e.matches;
    child.self_status = e.status;
    // enter() reports the child's own files here, while its subdirectories wait for later turns of
    // the loop in run().
    if (!enter(child, fd)) return false;
    stack_.push_back(std::move(child));
    return true;
  }

  // A descriptor on the directory a link leads to, when the walk may enter it; -1 otherwise.
  int open_link_target(const std::string& native) const {
    char* real = ::realpath(native.c_str(), nullptr);
    // A link that cannot be resolved does not end the walk: on -1 visit() reports it as an entry
    // that is not entered.
    if (!real) return -1;
    const std::string target(real);
    std::free(real);
    if (!inside(top_real_, target)) return -1;
    // target was free of links when resolved, so a link met as its last part must have appeared
    // since.
    const int fd = open_directory(target, true);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || on_chain(identity_of(st))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Borrowed from the caller and read throughout the walk.
  const char16_t* pattern_;
  bool recurse_;
  path_walk_callback_w callback_;
  void* user_;
  // The resolved path of the top directory, against which link targets are checked.
  std::string top_real_;
  std::vector<frame> stack_;
};

struct adapter_context {
  path_walk_callback callback;
  void* user;
};

// Hands each UTF-16 entry path to the caller's callback as UTF-8.
int32_t path_walk_adapter(void* user, const char16_t* path, const fs_stat_record* status) {
  const auto* context = static_cast<const adapter_context*>(user);
  // The converted text lives only until the callback returns; a callback that keeps the path must
  // copy it.
  const std::string utf8 = fs_text_from_utf16(path);
  return context->callback(context->user, utf8.c_str(), status);
}

}  // namespace

int32_t path_walk_w(const char16_t* directory, const char16_t* pattern, int32_t recurse,
                    path_walk_callback_w callback, void* user) {
  if (!directory || !*directory || !pattern || !callback) {
    fs_fail(ERR_RT_EINVAL);
    return 0;
  }
  if (fs_text_length(directory) > kLongestEntryPath) {
    fs_fail(ERR_RT_ENAMETOOLONG);
    return 0;
  }
  walker w(pattern, recurse != 0, callback, user);
  return w.run(directory);
}

int32_t path_walk(const char* directory, const char* pattern, int32_t recurse, path_walk_callback callback,
                  void* user) {
  // An empty directory text passes this test and is refused in path_walk_w.
  if (!directory || !pattern || !callback) {
    fs_fail(ERR_RT_EINVAL);
    return 0;
  }
  std::u16string wide_directory, wide_pattern;
  if (!fs_text_to_utf16(directory, wide_directory) || !fs_text_to_utf16(pattern, wide_pattern)) {
    fs_fail(ERR_RT_ENAMETOOLONG);
    return 0;
  }
  // Can live on the stack because the walk is over before this function returns.
  adapter_context context{callback, user};
  return path_walk_w(wide_directory.c_str(), wide_pattern.c_str(), recurse, path_walk_adapter, &context);
}
