#pragma once
// ManifestQueue: the user-process module that delivers browser-transfer manifests to the endpoints
// named inside them. A manifest is announced by the "New manifest" user command (its path under
// "manifestpathkey") and sent at once on the notifier's thread. A send that got no HTTP reply
// (status -1) keeps the file and queues its path; the resend thread sends the front of the queue once
// per period ("retry-frequency" seconds, read before every wait), and a manifest that fails again goes
// to the back. Any reply with a status (success or not), and a refused non-https endpoint, deletes the
// file. At start every regular file of the interactive manifest folder is queued, so manifests survive
// restarts; a file that is not a manifest is deleted at its turn.
//
// Every send result is one analytics event ("Tessarin App", "send-manifest-success" with an empty
// label for 200, else "send-manifest-failed" with the status as label).
//
// Guarantees beyond that:
// - deleteManifestFile removes only a regular file (not a symbolic link) lying directly in the
//   interactive folder; anything else (an empty path, a folder, a link, a path elsewhere) is left alone
//   with an error line.
// - stop never waits out a period: the resend loop tests the stop flag after every wait, and a cancel
//   that comes while the thread re-arms is kept by the timer. A resend under way ends first (bounded
//   by the HTTP client's time-out).
// - start while running changes nothing (one subscription, one thread).
//
// Threads: the controller's (start, stop), the notifier's (onNewManifest, which also sends), the
// resend thread. The queue lock guards the queue and is held across a resend, so resends never
// overlap. stop must not be called from the resend thread.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/AsyncTimer.h"
#include "common/FilePath.h"
#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"

class IGAReporter;
class ManifestObject;

class ManifestQueue : public IProcessModule {
 public:
  // What the module takes from its setting; each member may be left empty for the default.
  struct Options {
    // The folder to deliver from; default the interactive manifest folder of AppEnvironment::create().
    std::function<fileops::FilePath()> folder;
    // The resend period; default "retry-frequency" seconds of the registered IJsonConfig.
    std::function<std::chrono::milliseconds()> period;
    // The analytics reporter, made on first use; default a GAReporterImpl on the configured URL.
    std::function<std::shared_ptr<IGAReporter>()> reporter;
  };

  ManifestQueue();
  explicit ManifestQueue(Options options);
  // Stops the module when it still runs.
  ~ManifestQueue() override;

  std::string getModuleName() override { return "ManifestQueue"; }
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}
  virtual bool deleteManifestFile(const fileops::FilePath& path);
  virtual void reportSendResult(int status);

  void onNewManifest(const UserCommandMessage& message);

  // The paths waiting for a resend, front first.
  std::deque<fileops::FilePath> queued() const;

 protected:
  // One wait of the resend loop, and its interruption; an AsyncTimer unless a test replaces them.
  virtual AsyncTimer::State waitPeriod(std::chrono::milliseconds period) { return timer_.run(period); }
  virtual void cancelWait() { timer_.cancel(); }

 private:
  void loadPendingManifests(const fileops::FilePath& folder);
  int sendManifest(const std::shared_ptr<ManifestObject>& manifest);
  void handleSendResult(int status, const std::shared_ptr<ManifestObject>& manifest, bool lockHeld);
  void pushBack(const fileops::FilePath& path);
  void popFront();
  void clear();
  std::shared_ptr<IGAReporter> getReporter();
  std::chrono::milliseconds period() const;
  void resendLoop();
  void resendFront();

  Options options_;
  std::deque<fileops::FilePath> queue_;
  fileops::FilePath folder_;
  std::mutex reporterLock_;
  std::shared_ptr<IGAReporter> reporter_;
  std::atomic<bool> stopped_{true};
  mutable std::mutex queueLock_;
  AsyncTimer timer_;
  std::thread resendThread_;
  LoggerPtr log_;
  SubscriptionId subscription_;
  // Guards start and stop against each other.
  std::mutex lifecycleLock_;
};
