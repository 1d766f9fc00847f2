#include "platform/DetachedProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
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

// The grandchild: becomes the program or reports why it could not.
[[noreturn]] void becomeProgram(int reportFd, const char* program, char* const* argv) {
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull < 0) failChild(reportFd, errno);
  for (int fd = 0; fd < 3; ++fd)
    if (devNull != fd && ::dup2(devNull, fd) < 0) failChild(reportFd, errno);
  // The report pipe is above 2 (see below); everything else goes.
  closeDescriptors(3, static_cast<unsigned>(reportFd) - 1);
  closeDescriptors(static_cast<unsigned>(reportFd) + 1, UINT_MAX);
  resetSignals();

  ::execv(program, argv);
  failChild(reportFd, errno);
}

}  // namespace

int startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // Everything the children need is built before forking.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  // Keep the write end above the standard descriptors, which the grandchild replaces.
  int reportFd = pipeFds[1];
  if (reportFd <= 2) {
    reportFd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
    const int failure = errno;
    ::close(pipeFds[1]);
    if (reportFd < 0) {
      ::close(pipeFds[0]);
      return failure;
    }
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int failure = errno;
    ::close(pipeFds[0]);
    ::close(reportFd);
    return failure;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setsid() < 0) failChild(reportFd, errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) failChild(reportFd, errno);
    if (grandchild == 0) becomeProgram(reportFd, program.c_str(), argv.data());
    ::_exit(0);
  }

  ::close(reportFd);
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

}  // namespace platform
