#pragma once
// SystemCommand: the record the system event bus carries: 0 Restart, 1 Pause, 2 Resume, 3 Shutdown.
// A plain value; every subscriber receives its own copy, name table included.

#include <cstdint>
#include <map>
#include <string>

struct SystemCommand {
  enum : std::int32_t { Restart = 0, Pause = 1, Resume = 2, Shutdown = 3 };

  explicit SystemCommand(std::int32_t value)
      : type(value), names{{Restart, "Restart"}, {Pause, "Pause"}, {Resume, "Resume"}, {Shutdown, "Shutdown"}} {}

  std::int32_t type;
  std::map<std::int32_t, std::string> names;
};
