#pragma once
// AutoLaunchRegistration: the application's auto-launch mechanism, a per-user scheduled task that starts
// the launcher with "--checkRunning" every few minutes all day long, so that a program that has gone
// is started again. Operations report their outcome (after a log line of the logger
// "AutoLaunchRegistration") and do not throw:
//
//   exists          whether the task is registered
//   create          registers it anew, enabled, repeating every `intervalSeconds` (whole minutes, at
//                   least one; fewer than 60 seconds use the default of 900 with a warning)
//   enableExisting  switches a registered task on; false when there is none
//   disable         switches it off; a missing task counts as switched off
//   enable          create, with an info or error line that names the task and the seconds given
//
// An instance holds no state besides the task's identity and has no lock; the task itself lives in
// the system's scheduler.

#include <cstdint>
#include <memory>

#include "logging/Logger.h"

class AutoLaunchRegistration {
 public:
  AutoLaunchRegistration();
  virtual ~AutoLaunchRegistration();

  virtual bool exists() = 0;
  virtual bool create(std::uint32_t intervalSeconds) = 0;
  virtual bool enableExisting() = 0;
  virtual bool disable() = 0;
  virtual bool enable(std::uint32_t intervalSeconds) = 0;

 protected:
  LoggerPtr log_;
};
