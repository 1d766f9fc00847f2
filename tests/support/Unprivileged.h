#pragma once
// Runs a check in a forked child as an unprivileged user, so that "access denied" really happens when the
// tests run as root. The child's answer is its exit code.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// The exit code of a child that could not give up root.
constexpr int kCannotDropPrivileges = 77;

// Forks; the child drops to uid and gid 65534 when it is root, runs `body` and exits with its result
// (2 when it throws). Returns the child's exit code, or 128 + the signal that ended it.
inline int runUnprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(kCannotDropPrivileges);
    int result = 2;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
