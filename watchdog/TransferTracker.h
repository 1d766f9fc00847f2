#pragma once
// TransferTracker: which transfers started from the web page ("API" transfers) are running, as the
// transfer client's events to the watchdog's session tell, so that a maintenance restart never cuts
// one. A transfer is an API transfer when its transfer type is exactly "API" (watched-folder
// transfers carry another type and are only traced).
//
// The tracker keeps the set of running API transfer ids: a STATUS event with code 1 (started) adds
// the event's transfer id, a post-transfer EVENT (code 6) removes it. apiTransferCount is the size of
// the set, so it is never negative and a transfer counts once however often its start is reported. A
// finish whose start the tracker never saw (the transfer began before the watchdog's session) changes
// nothing and is logged at debug level: it can never make the count look lower than the transfers
// still running.
//
// The all-finished callback runs when a finish leaves no API transfer running, on a new detached
// thread (the runner given at construction; tests record instead), never under a lock of the
// tracker; it stays registered until its owner clears it (the watchdog's callback clears itself
// first). Setting it while nothing runs calls nothing: it waits for the next finish.
//
// handleEvent never throws: an exception on the way (a category without a hook, a thread that cannot
// be made) becomes a debug line of the logger "TransferTracker" and the event is dropped.
//
// Threads and locks: events may arrive on any thread. The count mutex guards the set; the callback
// mutex the callback; the callback mutex is taken inside the count mutex (a finish) or alone, never
// the other way round.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "logging/Logger.h"
#include "portal/TransferEventMapper.h"

class TransferTracker : public TransferEventMapper {
 public:
  using Callback = std::function<void()>;
  // Starts one run of the callback; by default on a new detached thread.
  using Runner = std::function<void(Callback)>;

  TransferTracker();
  explicit TransferTracker(Runner runner);
  ~TransferTracker() override;

  void handleEvent(EventPtr event) override;
  void onTransferFinished(RecordPtr event) override;
  void onTransferStarted(RecordPtr event) override;

  void setAllFinishedCallback(Callback callback);
  void clearAllFinishedCallback();
  // How many API transfers run.
  std::int32_t apiTransferCount() const;

  // True when the event's transfer type is "API" (case-sensitive, the whole text).
  static bool isApiTransfer(const RecordPtr& event);

 private:
  std::mutex callbackMutex_;
  mutable std::mutex countMutex_;
  const Runner runner_;
  Callback allFinished_;
  std::set<std::string> running_;  // ids of the running API transfers
  LoggerPtr log_;
};
