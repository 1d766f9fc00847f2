/*
 * Gathers incoming lists in a shared Window and passes them on as one list when a scheduled task
 * fires. handlePendingEvent() appends and opens a task if none is open, flushPendingEvents() takes
 * the list and broadcasts it after releasing the lock, and stop() shuts both out through the
 * stopped flag.
 */
#include "autodelivery/FileEventScheduler.h"

#include <exception>
#include <utility>

#include "logging/LogText.h"
#include "modules/TaskScheduler.h"

namespace {

constexpr std::uint32_t kSignalIn = 1;
constexpr std::uint32_t kSignalOut = 2;

}  // namespace

FileEventScheduler::FileEventScheduler(std::int32_t interval, std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool,
                                       TaskScheduler& tasks)
    : window_(std::make_shared<Window>()),
      interval_(interval > 0 ? static_cast<std::uint32_t>(interval) : 1),
      tasks_(tasks),
      log_(logger::get_logger("FileEventScheduler")) {
  window_->signalPool = std::move(signalPool);
}

FileEventScheduler::~FileEventScheduler() {
  try {
    stop();
  } catch (const std::exception& e) {
    log_->error("stop failed: " + std::string(e.what()));
  }
}

void FileEventScheduler::start() {
  started_ = true;
  window_->signalPool->connect(kSignalIn, [this](const FileEventList& events) { handlePendingEvent(events); });
}

void FileEventScheduler::handlePendingEvent(const FileEventList& events) {
  for (const FileEvent& event : events)
    log_->trace("FileEventScheduler::handlePendingEvent, Processing... '" + logger::escaped(event.path.getUtf8String()) +
                "'");
  std::lock_guard<std::mutex> lock(window_->lock);
  if (window_->stopped) return;
  window_->pending.insert(window_->pending.end(), events.begin(), events.end());
  if (!window_->taskId.empty()) return;
  // A weak pointer lets a task that fires after the scheduler is gone find nothing and end.
  const std::weak_ptr<Window> weak = window_;
  // The lock stays held until the id is stored. Otherwise a flush on another thread could clear
  // the id first, and the late store would keep later lists from opening a window.
  window_->taskId = tasks_.schedule(interval_, [weak] {
    if (const auto window = weak.lock()) flushPendingEvents(window);
  });
}

void FileEventScheduler::flushPendingEvents(const std::shared_ptr<Window>& window) {
  FileEventList taken;
  {
    std::lock_guard<std::mutex> lock(window->lock);
    if (window->stopped) return;
    taken.swap(window->pending);
    window->taskId.clear();
  }
  if (!taken.empty()) window->signalPool->broadcast(kSignalOut, std::move(taken));
}

void FileEventScheduler::stop() {
  if (!started_) return;
  std::string taskId;
  {
    std::lock_guard<std::mutex> lock(window_->lock);
    if (window_->stopped) return;
    window_->stopped = true;
    taskId.swap(window_->taskId);
    window_->pending.clear();
  }
  // Cancelling and removing happen without the window lock: remove() waits for queued deliveries,
  // and handlePendingEvent() needs that lock to finish.
  if (!taskId.empty()) tasks_.cancel(taskId);
  window_->signalPool->remove(kSignalIn);
}
