#pragma once
// DebugModeService: whether debug mode is on, and switching it. Debug mode is the state of the shared
// configuration in which the log level is "trace" and the per-logger overrides are set aside under
// "log-level-overrides-backup".
//
// Switching writes the new level into the configuration file (the store's atomic save: readers and a
// crash see the old file or the new one, never a part) and only then ends all the application's
// programs (the transfer client, the user-interface process, the watchdog, in that order), so that
// they come up again with the new level. Called from the user-interface process, the call does not
// return: that process ends at its own turn.
//
// When the file cannot be written the switch is abandoned: the registered configuration is set back,
// no program is ended and std::runtime_error says why. A missing configuration or folder module
// (std::out_of_range "invalid map<K, T> key") and a process that cannot be ended (std::runtime_error
// from the process manipulator) pass to the caller; the former changes nothing.
//
// Keeps no state (make one for each question) and has no lock: every question reads the registered
// IJsonConfig anew, on the caller's thread.

#include <memory>

class IJsonConfig;
class IProcessManipulator;
class TesAppLauncher;

namespace logger {
class logger;
}

class DebugModeService {
 public:
  DebugModeService();
  // Ends the programs through `manipulator` instead of the one of the application folder.
  explicit DebugModeService(std::shared_ptr<IProcessManipulator> manipulator);

  // True when the registered IJsonConfig's log level is exactly "trace". The std::out_of_range
  // "invalid map<K, T> key" of the lookup passes to the caller when no configuration is registered.
  bool isDebugModeEnabled();

  // On: level "info" (whatever it was before) and the overrides moved back from their backup.
  // Off: level "trace" and the overrides moved to the backup. Then save, then stopAppProcesses.
  void toggleDebugMode();

 private:
  // The registered configuration.
  IJsonConfig* config();
  // The launcher of the application's programs: on the registered application folder, or on the
  // manipulator given to the constructor.
  std::unique_ptr<TesAppLauncher> makeLauncher();
  void stopAppProcesses(TesAppLauncher& launcher);

  std::shared_ptr<IProcessManipulator> manipulator_;
  std::shared_ptr<logger::logger> log_;
};
