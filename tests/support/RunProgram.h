#pragma once
// Runs a program of the system (by absolute path, with the given arguments, no shell) as a peer of a
// test and waits for it by its process id; a program still running at the deadline is killed, so a
// hang fails the test instead of stalling it. Standard input is /dev/null; standard output and error
// are kept together in a file of the caller's folder when one is named, else dropped.
//
// startProgram is the start alone, for a test that ends its peer itself: it answers the process id
// (-1 when the program could not start), with the peer in a process group of its own on request (its
// id is then the peer's process id), so that the test can end the peer and the processes it started.

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct ProgramResult {
  bool started = false;
  bool finished = false;  // false: killed at the deadline
  int exitCode = -1;      // when it exited normally
};

// Starts `texts` (the program's absolute path first, then its arguments) with standard output and
// error into `outputFile` (created or emptied; "" drops them).
inline pid_t startProgram(std::vector<std::string> texts, const std::string& outputFile = "",
                          bool ownProcessGroup = false) {
  if (texts.empty()) return -1;
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = outputFile.empty() ? std::string("/dev/null") : outputFile;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& outputFile = "",
                                std::chrono::seconds deadline = std::chrono::seconds(60)) {
  ProgramResult result;
  std::vector<std::string> texts;
  texts.push_back(program);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  const pid_t pid = startProgram(std::move(texts), outputFile);
  if (pid < 0) return result;
  result.started = true;

  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.finished = true;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}
