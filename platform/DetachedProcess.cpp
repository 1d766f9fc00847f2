#include "platform/DetachedProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/ChildSetup.h"

namespace platform {

namespace {

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void failChild(int reportFd, int error) {
  ssize_t ignored = ::write(reportFd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The grandchild: becomes the program (the file at `program`, or with `programFd` >= 0 the file open
// there) or reports why it could not.
[[noreturn]] void becomeProgram(int reportFd, const char* program, int programFd, bool keepProgramFd,
                                char* const* argv) {
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull < 0) failChild(reportFd, errno);
  for (int fd = 0; fd < 3; ++fd)
    if (devNull != fd && ::dup2(devNull, fd) < 0) failChild(reportFd, errno);
  // The report pipe and the program's descriptor are above 2 (see below); everything else goes.
  const unsigned low = static_cast<unsigned>(programFd >= 0 && programFd < reportFd ? programFd : reportFd);
  const unsigned high = static_cast<unsigned>(programFd > reportFd ? programFd : reportFd);
  closeDescriptors(3, low - 1);
  if (high != low) closeDescriptors(low + 1, high - 1);
  closeDescriptors(high + 1, UINT_MAX);
  resetSignals();

  // A script's interpreter opens it again through /dev/fd: that descriptor must outlive the exec.
  if (programFd >= 0 && keepProgramFd && ::fcntl(programFd, F_SETFD, 0) != 0) failChild(reportFd, errno);
  // A program file written a moment ago may still be open for writing in a child that another thread
  // of the caller forked meanwhile and that has not reached its own exec or end (the descriptor is
  // close-on-exec, but the child holds it until then); the kernel refuses the exec with ETXTBSY for
  // that long, so the exec is tried again, for up to a second.
  for (int attempt = 0;; ++attempt) {
    if (programFd < 0)
      ::execv(program, argv);
    else
      ::fexecve(programFd, argv, environ);
    if (errno != ETXTBSY || attempt == 50) break;
    const struct timespec pause = {0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  failChild(reportFd, errno);
}

// Both starts: the file at `program`, or the one open at `programFd` (>= 0).
int start(const char* program, int programFd, const std::vector<std::string>& arguments) {
  // Everything the children need is built before forking.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The program's own descriptor, above the standard ones, which the grandchild replaces.
  int ownFd = -1;
  bool script = false;
  if (programFd >= 0) {
    char head[2] = {0, 0};
    script = ::pread(programFd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == '#' &&
             head[1] == '!';
    ownFd = ::fcntl(programFd, F_DUPFD_CLOEXEC, 3);
    if (ownFd < 0) return errno;
  }
  const auto closeOwn = [ownFd] {
    if (ownFd >= 0) ::close(ownFd);
  };

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    const int failure = errno;
    closeOwn();
    return failure;
  }
  // Keep the write end above the standard descriptors, which the grandchild replaces.
  int reportFd = pipeFds[1];
  if (reportFd <= 2) {
    reportFd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
    const int failure = errno;
    ::close(pipeFds[1]);
    if (reportFd < 0) {
      ::close(pipeFds[0]);
      closeOwn();
      return failure;
    }
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int failure = errno;
    ::close(pipeFds[0]);
    ::close(reportFd);
    closeOwn();
    return failure;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setsid() < 0) failChild(reportFd, errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) failChild(reportFd, errno);
    if (grandchild == 0) becomeProgram(reportFd, program, ownFd, script, argv.data());
    ::_exit(0);
  }

  ::close(reportFd);
  closeOwn();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches end of file when the exec succeeded or every child has ended.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  const int readFailure = got < 0 ? errno : 0;
  ::close(pipeFds[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return error ? error : ECHILD;
  return readFailure;
}

}  // namespace

int startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments) {
  return start(program.c_str(), -1, arguments);
}

int startDetachedProcessFromFile(int programFd, const std::vector<std::string>& arguments) {
  if (programFd < 0) return EBADF;
  return start(nullptr, programFd, arguments);
}

}  // namespace platform
