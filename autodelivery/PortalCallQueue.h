#pragma once
// PortalCallQueue: the portal calls of one watched-folder transfer, run one after another in the
// order they were queued, on a thread of the queue's own. The transfer's events arrive on the
// process's single event thread, which every other transfer (browser transfers included) shares, so
// the calls that wait for the portal leave it: a slow or silent portal holds back only its own
// transfer's reports.
//
// Guarantees:
// - Calls start in queue order, one at a time; a call queued by another call runs after it.
// - Progress reports coalesce: postProgress replaces a progress call that waits at the end of the
//   queue (not yet started). So while a call is under way only the newest report waits, the last
//   report is always sent, and a progress call never moves past another kind of call.
// - A call that throws is logged on the logger "PortalCallQueue" (debug, with its text alone) and the
//   next call runs.
// - Destruction ends the intake, lets the queued calls run, then joins the thread. Destroyed on its
//   own thread (a call held the last owner of the queue's owner), it leaves that thread to finish the
//   queue on its own; the thread keeps only state of its own.
// - waitUntilIdle blocks until every call queued before it has ended (tests, orderly stops); from the
//   queue's own thread it returns at once.
//
// Every operation may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class PortalCallQueue {
 public:
  using Call = std::function<void()>;

  PortalCallQueue();
  ~PortalCallQueue();
  PortalCallQueue(const PortalCallQueue&) = delete;
  PortalCallQueue& operator=(const PortalCallQueue&) = delete;

  void post(Call call);
  void postProgress(Call call);
  void waitUntilIdle();
  // Calls waiting to start.
  std::size_t pending() const;

 private:
  struct Entry {
    Call call;
    bool progress;
  };
  // Shared with the thread, so that a thread left running by a destructor on itself stays valid.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> queue;
    bool open = true;
    bool running = false;  // a call is under way
  };

  void enqueue(Call call, bool progress);
  static void work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};
