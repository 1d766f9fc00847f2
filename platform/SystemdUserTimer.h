#pragma once
// A scheduled task as a systemd user timer, for where the user's service manager runs: the timer and
// the one-shot service it starts lie in the user's unit folder ($XDG_CONFIG_HOME/systemd/user) as
// "<unit>.timer" and "<unit>.service", <unit> the task's name with every character outside letters,
// digits, ":", "_", "." and "-" made "_". The service runs the task's command with its arguments; the
// timer starts it once the interval ("PT<minutes>M") has passed after its own start and again each
// interval after the last run, and is wanted by timers.target, so that enabling it keeps it across
// logins.
//
// install writes both units (atomically, replacing older ones), reloads the manager and enables the
// timer at once ("enable --now") or disables it, as the task says (on any failure the units go); setEnabled switches it ("enable
// --now" / "disable --now"); remove disables it, deletes both units and reloads; exists: both units
// are there. Every operation is false when a file cannot be written or removed, or systemctl ends
// otherwise than with 0. The manager is asked with `<systemctl> --user ...`, its output discarded.

#include <optional>
#include <string>
#include <vector>

#include "platform/ScheduledTaskDefinition.h"

namespace platform {

class SystemdUserTimer {
 public:
  // `systemctl`: the program (found on PATH when it holds no "/"); `unitFolder`: where the units go.
  SystemdUserTimer(std::string systemctl, std::string unitFolder);

  // The user's: "systemctl" with the unit folder of xdgConfigHome(), when the manager runs and that
  // folder is on its unit path (`systemctl --user show --property=UnitPath --value`); nullopt
  // otherwise, so that a program whose XDG_CONFIG_HOME is not the manager's (a test's) never
  // registers units that no manager reads.
  static std::optional<SystemdUserTimer> ofUser();

  static std::string unitName(const std::string& taskName);
  static std::string serviceText(const ScheduledTaskDefinition& task);
  // "PT15M" gives "15min"; any other text, nullopt.
  static std::optional<std::string> timerSpan(const std::string& interval);
  static std::string timerText(const std::string& unit, const std::string& span);

  bool install(const std::string& taskName, const ScheduledTaskDefinition& task);
  bool setEnabled(const std::string& taskName, bool enabled);
  bool remove(const std::string& taskName);
  bool exists(const std::string& taskName) const;

  const std::string& unitFolder() const { return unitFolder_; }

 private:
  std::string unitPath(const std::string& taskName, const char* kind) const;
  // systemctl's exit status; -1 when it cannot be run or does not end normally. Its standard output
  // goes to `output` when given, else nowhere.
  int systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

  std::string systemctl_;
  std::string unitFolder_;
};

}  // namespace platform
