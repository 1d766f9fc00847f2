/*
 * Runs one zenity process per dialog and turns its exit status and standard output into a result
 * code, a chosen path and replayed events. show does the work on its caller's thread: it claims
 * the dialog, forks and execs the program, reads the output to its end, reaps the process and then
 * calls the sink. An end from another thread meets show through mutex_, which guards pid_, result_
 * and the shown, open and ended flags. The sink, options and push button are read without that
 * lock, so they must be set before show is called.
 */
#include "platform/ZenityFileDialogBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/ChildSetup.h"

namespace platform {

namespace {

// Between the chosen items; a byte that no sensible path holds.
constexpr char kSeparator = '\x1f';

// Takes off one trailing newline and cuts at the separator, skipping empty pieces: "/a/x", the
// separator, "/a/y" and a newline give "/a/x" and "/a/y". An empty answer gives no items.
std::vector<std::string> splitItems(std::string answer) {
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  std::vector<std::string> items;
  std::size_t from = 0;
  while (from < answer.size()) {
    std::size_t to = answer.find(kSeparator, from);
    if (to == std::string::npos) to = answer.size();
    if (to > from) items.push_back(answer.substr(from, to - from));
    from = to + 1;
  }
  return items;
}

// "/a/b.txt" gives "/a", and "/b.txt" gives "/" rather than an empty text; a path without a slash
// gives "".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// In the child: `fd` becomes descriptor `target`, kept open across exec.
bool placeDescriptor(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand; a real duplicate starts without it.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

class ZenityFileDialog : public FileDialog {
 public:
  explicit ZenityFileDialog(std::string program) : program_(std::move(program)) {}

  std::int32_t subscribe(std::shared_ptr<FileDialogEvents> events) override {
    events_ = std::move(events);
    return kDialogOk;
  }
  std::int32_t setOptions(std::uint32_t options) override {
    options_ = options;
    return kDialogOk;
  }
  std::int32_t addPushButton(std::uint32_t controlId, const std::string& /*label*/) override {
    pushButton_ = controlId;
    hasPushButton_ = true;
    return kDialogOk;
  }

  std::int32_t show(std::uint32_t /*owner*/) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // shown_ is never reset, so a dialog object can be shown once. open_ is set before the
      // process exists, so that an early close already counts.
      if (shown_) return kDialogFailed;
      shown_ = open_ = true;
    }
    std::string answer;
    const std::int32_t ran = runZenity(answer);
    // An end can also arrive after zenity has given its answer; the events are then left out and
    // finish returns the result of that end.
    if (ran != kDialogOk || ended()) return finish(ran);

    const std::vector<std::string> items = splitItems(answer);
    // Set before the events, so that a sink asking for resultPath inside a callback gets the path.
    // The callbacks run without mutex_, which lets them call close or the window methods without a
    // deadlock.
    if (!items.empty()) chosen_ = items.front();
    if (events_) {
      const std::string folder = items.empty() ? "" : folderOf(items.front());
      events_->OnFolderChange(*this);
      events_->OnSelectionChange(*this, FileDialogSelection{items, folder});
      if (hasPushButton_) events_->OnButtonClicked(*this, pushButton_);
    }
    return finish(kDialogOk);
  }

  std::int32_t close(std::int32_t result) override { return end(result); }
  std::int32_t endWindow() override { return end(kDialogCancelled); }
  std::int32_t bringToFront() override { return windowCall(); }
  std::int32_t hideOkButton() override { return windowCall(); }
  std::int32_t hideTaskbarButton() override { return windowCall(); }
  std::optional<std::string> resultPath() override { return chosen_; }

 private:
  // Runs zenity and reads its answer: kDialogOk, kDialogCancelled or kDialogFailed.
  std::int32_t runZenity(std::string& answer) {
    std::vector<std::string> arguments = {program_, "--file-selection"};
    if (options_ & kDialogPickFolders) arguments.push_back("--directory");
    if (options_ & kDialogMultipleItems) {
      arguments.push_back("--multiple");
      arguments.push_back(std::string("--separator=") + kSeparator);
    }
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must not change from here on. It is built
    // before the fork so that the child does not have to allocate memory.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the pipe out of programs that other threads start; a stray copy of the
    // write end would hold back the end of file that the read loop waits for.
    if (::pipe2(out, O_CLOEXEC) != 0) return kDialogFailed;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Held from the check of ended_ until pid_ is stored: an end comes either before, and is seen
    // here, or after, and finds a process to signal.
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) {  // closed before it started
      ::close(out[0]);
      ::close(out[1]);
      if (devNull >= 0) ::close(devNull);
      return kDialogCancelled;
    }
    const pid_t child = devNull < 0 ? -1 : ::fork();
    if (child == 0) {
      // _exit skips the exit handlers and buffered output copied from the parent. The parent sees
      // status 127 as a failure.
      if (!placeDescriptor(devNull, 0) || !placeDescriptor(out[1], 1)) ::_exit(127);
      closeDescriptors(3, UINT_MAX);
      resetSignals();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = child > 0 ? child : 0;
    // Released before the read, which blocks for as long as the dialog is open, so that end can
    // get in. The parent's write end is closed next, as otherwise the read would never see the end
    // of file.
    lock.unlock();
    ::close(out[1]);
    if (devNull >= 0) ::close(devNull);
    if (child < 0) {
      ::close(out[0]);
      return kDialogFailed;
    }

    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);

    // Waits for the end without reaping, so that the id is still ours for a kill until pid_ is cleared.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    lock.lock();
    pid_ = 0;
    lock.unlock();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A zenity ended by SIGTERM has not exited normally and counts as failed here; finish then
    // puts the result given to end in its place.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kDialogOk;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return kDialogCancelled;
    return kDialogFailed;
  }

  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  // The result of an end that came first, else `result`.
  std::int32_t finish(std::int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    return ended_ ? result_ : result;
  }
  std::int32_t end(std::int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first end wins: a later one, or one outside a running show, gets kDialogNoWindow and
    // leaves result_ alone.
    if (!open_ || ended_) return kDialogNoWindow;
    ended_ = true;
    result_ = result;
    // pid_ is 0 before the fork and after the wait, and kill with 0 would signal the launcher's
    // own process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return kDialogOk;
  }
  std::int32_t windowCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && !ended_ ? kDialogOk : kDialogNoWindow;
  }

  const std::string program_;
  std::shared_ptr<FileDialogEvents> events_;
  std::uint32_t options_ = 0;
  std::uint32_t pushButton_ = 0;
  bool hasPushButton_ = false;
  std::optional<std::string> chosen_;
  std::mutex mutex_;
  pid_t pid_ = 0;  // the running zenity, not yet reaped
  bool shown_ = false;
  bool open_ = false;
  bool ended_ = false;
  std::int32_t result_ = kDialogFailed;
};

}  // namespace

ZenityFileDialogBackend::ZenityFileDialogBackend(std::string program) : program_(std::move(program)) {}

FileDialogCreation ZenityFileDialogBackend::createDialog() {
  FileDialogCreation creation;
  creation.code = kDialogOk;
  // A new object for each dialog, since one can be shown only once.
  creation.dialog = std::make_shared<ZenityFileDialog>(program_);
  return creation;
}

std::string ZenityFileDialogBackend::findProgram() {
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "";
  std::size_t from = 0;
  // Tries the entries in order: "/usr/bin:/bin" tests "/usr/bin/zenity" and then "/bin/zenity".
  // Relative entries are skipped like empty ones.
  while (from <= folders.size()) {
    std::size_t to = folders.find(':', from);
    if (to == std::string::npos) to = folders.size();
    const std::string folder = folders.substr(from, to - from);
    // An empty entry is the working folder: not searched, so a file there cannot pose as the dialog.
    if (!folder.empty() && folder.front() == '/') {
      const std::string candidate = folder + "/zenity";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    from = to + 1;
  }
  return "";
}

}  // namespace platform
