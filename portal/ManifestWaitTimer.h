#pragma once
// ManifestWaitTimer: the process module (registered under its own class) that bounds how long a
// browser transfer waits for its manifest. The handler of a transfer that asked for a manifest arms
// it at the transfer's post-transfer event and disarms it when the metadata record arrives; when the
// record does not come within the wait, the timer runs the handler's expiry, which completes the
// transfer without a manifest, so that no transfer stays registered for ever.
//
// The wait is "manifest-wait-secs" (IJsonConfig in the ServiceContainer, read at each arm; default 600
// seconds), or the one given at construction. Time comes from the clock given at construction
// (std::chrono::steady_clock by default): tests move their clock on and call expireDue themselves.
//
// Guarantees:
// - An expiry runs at most once, on the worker thread (or the caller of expireDue), without the
//   timer's lock held; it may arm and disarm. An expiry that throws is logged and dropped.
// - Arming an armed id replaces its deadline and expiry; disarming an unknown id changes nothing.
// - An expiry that has already begun may still run when disarm returns: the caller makes its expiry
//   and its normal completion exclusive (ApiTransferEventHandler completes a transfer once).
// - stop wakes and joins the worker and forgets every armed id; none of them runs afterwards. A
//   second start or stop does nothing. The destructor stops.
//
// Logs as "ManifestWaitTimer".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logging/Logger.h"
#include "modules/base/IProcessModule.h"

class ManifestWaitTimer : public IProcessModule {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Expiry = std::function<void()>;

  // The configured wait and the steady clock.
  ManifestWaitTimer();
  // The configured wait and a clock of the caller's.
  explicit ManifestWaitTimer(Clock clock);
  // A fixed wait and a clock of the caller's.
  ManifestWaitTimer(std::chrono::seconds wait, Clock clock);
  ~ManifestWaitTimer() override;

  std::string getModuleName() override { return "ManifestWaitTimer"; }
  void initialize() override {}
  // Starts the worker.
  void start() override;
  void stop() override;
  void cleanup() override {}

  // The expiry of `transferId` runs once the wait has passed from now, unless disarmed first.
  void arm(const std::string& transferId, Expiry expiry);
  void disarm(const std::string& transferId);
  bool isArmed(const std::string& transferId);
  // Runs, on the calling thread, the expiry of every id whose deadline has come.
  void expireDue();
  // The wait that the next arm uses.
  std::chrono::seconds getWait() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    Expiry expiry;
  };

  void run();

  const std::optional<std::chrono::seconds> wait_;  // empty: the configured one
  const Clock clock_;
  std::map<std::string, Entry> entries_;
  std::mutex mutex_;  // guards entries_ and running_
  std::condition_variable wake_;
  bool running_ = false;
  std::thread worker_;  // started and joined by the controller's thread
  LoggerPtr log_;
};
