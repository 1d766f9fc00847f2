#pragma once
// TransferManager: the process module that owns every transfer of the transfer client.
//
// A transfer moves one way: created (startUpload/startDownload: made by the factory, configured,
// decorated, kept in the request map) -> running (runTransfer: handlers attached, kept in the
// tracking map, started) -> finalised (a task on the manager's single finalize worker waits for its
// completion, writes the completion line and drops it). Each time the tracking map becomes empty
// through a finalisation or a failed start, and on cancelAll with nothing running, the user command
// "All transfers completed" (26) is published on the event notifier.
//
// A request is checked before its transfer is made (checkTransferRequest: the mode and the servers),
// and at most limits.count transfers are created and not started at once: beyond, or for a request that
// cannot work, the create throws with the reason and nothing is made. A created transfer can be
// cancelled before its start ("cancel_transfer" answers "ok" and drops it); one not started within
// limits.lifetime of its creation is released with one warning line (by a sweep at every create and
// a sweeper thread that runs between start and stop; releaseUnstarted runs one sweep), so a peer that
// creates and never starts holds no transfer for long.
//
// A cancelled transfer is finalised also when the SDK reports no end event for it (cancelled before
// its run began): the cancel itself queues a finalisation. Finalisation is idempotent: the second
// task for an id finds nothing and only logs. A finalisation lets the transfer go only once its final
// event (POST_TRANSFER_EVENT, which the library delivers after the final state) has passed through
// the decorator chain: the manager's own event handler, the last one called, has seen it, so the
// publisher has put the final event on the transfer bus. Dropping the layers earlier would make the
// library's last deliveries skip the publisher, and the sessions would never learn of the end. The
// wait has a limit (finalEventLimit, 30 s by default) after which the transfer is let go with a
// warning: only a transfer for which the library raises no end event ever needs it.
//
// Local-link commands answered here (registered at start, removed at stop): "cancel_transfer" ("ok"
// sent before the transfer is asked to cancel; "ok" for a created one, which is dropped), "set_bandwidth" ("ok" only for a running transfer and
// a bandwidth of decimal digits), "network_changed" (always "ok", sent before the proxy is detected
// again; then every running transfer gets the new proxy and the SDK reloads the host information).
//
// Locks: trackingMutex guards the tracking map and is held while handlers are attached and the SDK's
// start runs, while cancelAll cancels and while the proxy is handed out; requestMutex guards the
// request map and the slots reserved for creates under way; the two are never held together, and
// released transfers are destroyed with neither held. networkMutex serialises "network_changed" and is
// taken before trackingMutex. waitForCompletion runs with no lock held.
//
// initialize installs the SDK HTTP helper, reads the client's log level and starts the finalize
// worker; a failure is logged and thrown (the controller's phase fails). start/stop/cleanup log
// their failures and do not throw. cleanup runs the queued finalize tasks before it returns and then
// closes the manager to every handler it gave out (library deliveries, commands): after it, nothing
// runs on the manager, also not during the destruction of a class derived from it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/ITransferManager.h"
#include "client/TeclHttpHelper.h"
#include "client/TransferLogDelegate.h"
#include "common/AsyncTaskPool.h"
#include "common/AsyncTimer.h"
#include "modules/DeliveryGate.h"
#include "modules/base/IProcessModule.h"

class AppEnvironment;
class CommandRequest;
namespace Plx {
class Transfer;
class TransferStateEvent;
}
namespace logger {
class logger;
}

namespace client {

// Transfers created and not started: how many at once, and how long each is kept. The clock (the
// steady clock when empty) measures their age.
struct UnstartedTransferLimits {
  std::size_t count = 64;
  std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class TransferManager : public IProcessModule, public ITransferManager {
 public:
  // environment: where transfer logs go (empty: the application's layout, found when needed).
  static constexpr std::chrono::milliseconds defaultFinalEventLimit{std::chrono::seconds(30)};

  using UnstartedLimits = UnstartedTransferLimits;

  explicit TransferManager(std::shared_ptr<AppEnvironment> environment = nullptr,
                           std::chrono::milliseconds finalEventLimit = defaultFinalEventLimit,
                           UnstartedLimits limits = UnstartedLimits());
  ~TransferManager() override;

  std::string getModuleName() override { return "TransferManager"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override;

  void runTransfer(const std::string& transferId) override;
  bool hasTransfers() override;
  std::shared_ptr<TransferId> startUpload(const RunTransferTask& task) override;
  std::shared_ptr<TransferId> startDownload(const RunTransferTask& task) override;
  bool removeTransfer(const std::string& transferId) override;
  void cancelAll() override;

  // Releases every created transfer older than the lifetime, each with one warning line.
  void releaseUnstarted();
  // How many transfers are created and not started.
  std::size_t unstartedCount();

  // The command handlers (public for tests; the remote command channel calls them on threads of its own).
  void onCancelTransfer(const std::shared_ptr<CommandRequest>& request);
  void onSetBandwidth(const std::shared_ptr<CommandRequest>& request);
  void onNetworkChanged(const std::shared_ptr<CommandRequest>& request);

  // The bandwidth of a "set_bandwidth" payload: decimal digits with optional blanks around them;
  // false for anything else (no sign, no other character, no overflow).
  static bool parseBandwidth(const std::string& text, std::uint64_t& value);

 protected:
  // The SDK transfer for a request, fitted with the client's per-file hook (the factory's).
  virtual std::shared_ptr<Plx::Transfer> createTransfer(bool download, const std::string& request);
  // The outermost decorator around a configured transfer (the factory's).
  virtual std::shared_ptr<Plx::Transfer> decorate(const std::shared_ptr<Plx::Transfer>& transfer,
                                                  const std::string& request);
  virtual void populate(Plx::Transfer& transfer, const RunTransferTask& task);
  virtual std::shared_ptr<Plx::Transfer> findTrackedTransfer(const std::string& transferId);
  // Queues the finalize task of that id and returns without waiting.
  virtual void finalizeTransfer(const std::string& transferId);
  virtual void attachHandlers(Plx::Transfer& transfer);
  virtual void resetProxy();
  // Makes the SDK reload the engine's local host information (TransferLibrary::attachThread).
  virtual void reloadHostInformation();

 private:
  std::shared_ptr<TransferId> create(bool download, const RunTransferTask& task);
  // Takes one of the limits.count places for a create under way (throws when none is left); the
  // create puts its transfer there (keep) or gives the place back (release).
  void reserveUnstarted();
  void keepUnstarted(const std::string& id, std::shared_ptr<Plx::Transfer> transfer);
  void releaseReservation();
  // Drops a created transfer; false when there is none of that id.
  bool dropUnstarted(const std::string& transferId);
  void runSweeper();
  void stopSweeper();
  void finalizeTask(const std::string& transferId);
  void onStateEvent(const Plx::TransferStateEvent& event);
  // Records that the final event of the transfer has passed the chain, then queues its finalisation.
  void onFinalEvent(const std::string& transferId);
  void writeCompletionLine(Plx::Transfer& transfer, const std::string& transferId);
  // Erases the id from the tracking map (caller holds trackingMutex_) and announces the empty map.
  void untrackLocked(const std::string& transferId);
  void publishAllCompleted();
  // Waits (at most finalEventLimit_) until the event handler has seen the transfer's final event, and
  // forgets that it has.
  void waitForFinalEvent(const std::string& transferId);

  struct Unstarted {
    std::shared_ptr<Plx::Transfer> transfer;
    std::chrono::steady_clock::time_point created;
  };
  std::map<std::string, Unstarted> requestMap_;
  std::size_t reserved_ = 0;  // creates under way, each with a place of its own (requestMutex)
  const UnstartedLimits limits_;
  AsyncTimer sweepTimer_;
  std::atomic<bool> sweeping_{false};
  std::thread sweeper_;
  std::map<std::string, std::shared_ptr<Plx::Transfer>> trackingMap_;
  std::atomic<bool> enabled_{false};
  std::mutex trackingMutex_;
  std::mutex requestMutex_;
  std::mutex networkMutex_;
  std::shared_ptr<logger::logger> log_;
  std::int32_t logLevel_ = 2;
  AsyncTaskPool finalizePool_;
  const std::uint16_t finalizeThreads_ = 1;
  std::shared_ptr<TransferLogDelegate> logDelegate_;
  std::shared_ptr<TeclHttpHelper> httpHelper_;
  std::shared_ptr<AppEnvironment> environment_;
  // Every handler given out runs through it; the destructor closes it, so the SDK's deliveries and the
  // channel's commands never reach a manager that is being destroyed.
  std::shared_ptr<modules::DeliveryGate> gate_;
  // Ids whose final event the event handler has seen and no finalisation has taken yet.
  const std::chrono::milliseconds finalEventLimit_;
  std::mutex endedMutex_;
  std::condition_variable endedChanged_;
  std::set<std::string> ended_;
};

}  // namespace client
