#pragma once
// A store's writer killed at random moments: each round forks a child that replaces the file with the
// other of two contents, and SIGKILLs it (by its pid) at a random moment of its write. After every
// round the file must hold one of the two contents whole. The moment is drawn from a span measured
// from one whole write in this process, so that the kills spread over the write from its first step
// to its last; the test never waits for a time-out.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace killed_writer {

struct Outcome {
  int rounds = 0;
  int broken = 0;            // rounds after which the file held neither content
  std::string firstBroken;   // the first of them: its round and the length found
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `write` replaces the file at `path` with the text given (the store's own writer); `contents` are
// the two texts it alternates between. The file is given contents[0] first, in this process.
inline Outcome killAtRandomMoments(const std::string& path, const std::function<void(const std::string&)>& write,
                                   const std::string (&contents)[2], int rounds, unsigned seed) {
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  write(contents[0]);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, 2 * span.count() + 50);
  std::string previous = contents[0];
  for (int round = 0; round < rounds; ++round) {
    const std::string& next = contents[(round + 1) % 2];
    int ready[2];
    if (::pipe(ready) != 0) break;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      char go = 'w';
      if (::write(ready[1], &go, 1) != 1) ::_exit(2);
      write(next);
      ::_exit(0);
    }
    ::close(ready[1]);
    if (child < 0) {
      ::close(ready[0]);
      break;
    }
    char go = 0;
    const bool started = ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ++outcome.rounds;
    const std::string found = readAll(path);
    if (found == next) {
      previous = next;
    } else if (found != previous) {
      if (outcome.broken++ == 0)
        outcome.firstBroken = "round " + std::to_string(round) + ": " + std::to_string(found.size()) + " bytes";
      // The next round starts from a known content.
      write(previous);
    }
  }
  return outcome;
}

}  // namespace killed_writer
