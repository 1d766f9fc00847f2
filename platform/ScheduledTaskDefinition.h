#pragma once
// One scheduled task of the application: what it runs and how often.
#include <string>

namespace platform {

struct ScheduledTaskDefinition {
  std::string command;     // the program's full path
  std::string arguments;   // its argument text
  std::string interval;    // "PT15M"
  std::string definition;  // the whole definition text
  bool enabled = true;
  bool hidden = false;
};

}  // namespace platform
