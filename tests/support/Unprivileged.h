#pragma once
// Runs a check, or a program, in a forked child as an unprivileged user, so that "access denied" really
// happens when the tests run as root, and a process of another user can be had. A check's answer is
// its exit code.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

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

// Starts `argv[0]` with `argv` in a child that first drops to uid and gid `uid` when it is root, with
// `environment` ("NAME=value" entries; null: this process's). Returns the child's id (the caller waits
// for it), or -1. A child that cannot give up root exits with kCannotDropPrivileges; one whose exec
// fails, with 127. Everything the child needs is made before the fork, so a threaded test may call it.
inline pid_t spawnAsUser(std::uint32_t uid, const std::vector<std::string>& argv,
                         const std::vector<std::string>* environment = nullptr) {
  if (argv.empty()) return -1;
  std::vector<std::string> texts = argv;
  std::vector<char*> arguments;
  for (std::string& text : texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);
  std::vector<std::string> entries = environment ? *environment : std::vector<std::string>();
  std::vector<char*> variables;
  if (environment) {
    for (std::string& entry : entries) variables.push_back(entry.data());
    variables.push_back(nullptr);
  }
  char** const env = environment ? variables.data() : environ;
  const bool root = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (root && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
    ::_exit(kCannotDropPrivileges);
  ::execve(arguments[0], arguments.data(), env);
  ::_exit(127);
}

// spawnAsUser as uid and gid 65534.
inline pid_t spawnUnprivileged(const std::vector<std::string>& argv,
                               const std::vector<std::string>* environment = nullptr) {
  return spawnAsUser(65534, argv, environment);
}
