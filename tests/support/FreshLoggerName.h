#pragma once
// A logger name that no earlier test of this process used: loggers live as long as the process, so a
// test that needs a logger made afresh (with the levels and prefix of the moment) takes a new name on
// every run, repeated runs included.

#include <atomic>
#include <string>

inline std::string freshLoggerName(const std::string& stem) {
  static std::atomic<unsigned> made{0};
  return stem + "-" + std::to_string(++made);
}
