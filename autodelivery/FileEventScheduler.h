#pragma once
// FileEventScheduler: coalesces the raw changes of a watched upload folder. The lists that arrive on
// signal 1 of the folder's pool are collected; `interval` seconds after the first of them (a fixed
// window: later lists do not lengthen it) everything collected goes out as one list on signal 2, in
// arrival order and with the codes exactly as received.
//
// - The window is one task of the TaskScheduler; an interval of 0 (or below) waits 1 second. When the
//   scheduler refuses the task (the application shuts down) the lists stay pending and the next list
//   tries again.
// - Taking the pending list and clearing the window's task id are one step under one lock, so a list
//   that arrives during the hand-over either goes with it or opens the next window.
// - stop() cancels an open window and removes signal 1 (returning once the deliveries already queued
//   on it have run); what is still pending is dropped. A hand-over whose task already started sends
//   nothing after stop, and never touches a released scheduler: the task holds only the shared state.
// - The scheduler is not started again after stop; the destructor stops it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "logging/Logger.h"

class TaskScheduler;

class FileEventScheduler {
 public:
  FileEventScheduler(std::int32_t interval, std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool,
                     TaskScheduler& tasks);
  FileEventScheduler(const FileEventScheduler&) = delete;
  FileEventScheduler& operator=(const FileEventScheduler&) = delete;
  virtual ~FileEventScheduler();

  // Connects handlePendingEvent under signal 1.
  void start();
  virtual void stop();

  // The handler of signal 1.
  void handlePendingEvent(const FileEventList& events);

 private:
  // What the window's task reaches: it outlives the scheduler while a task holds it.
  struct Window {
    std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool;
    std::mutex lock;  // guards the fields below
    FileEventList pending;
    std::string taskId;
    bool stopped = false;
  };
  static void flushPendingEvents(const std::shared_ptr<Window>& window);

  const std::shared_ptr<Window> window_;
  const std::uint32_t interval_;
  TaskScheduler& tasks_;
  LoggerPtr log_;
  bool started_ = false;
};
