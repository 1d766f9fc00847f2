#pragma once
// A TaskScheduler that runs nothing by itself: it keeps each delay and task, and runs the tasks when a
// test asks. Cancelled tasks are kept (marked) but never run. refuse(true) answers like a scheduler that
// is shutting down: an empty id, nothing kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/TaskScheduler.h"

class RecordingTaskScheduler : public TaskScheduler {
 public:
  struct Task {
    std::string id;
    std::uint32_t delay = 0;
    std::function<void()> run;
    bool cancelled = false;
    bool ran = false;
  };

  std::string scheduleTask(std::uint32_t delaySeconds, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusing_) return std::string();
    tasks_.push_back(Task{"task-" + std::to_string(tasks_.size() + 1), delaySeconds, std::move(task)});
    return tasks_.back().id;
  }
  void cancelTask(const std::string& taskId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Task& task : tasks_)
      if (task.id == taskId) task.cancelled = true;
  }

  void refuse(bool refusing) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = refusing;
  }
  // The delays of every task scheduled so far, in order.
  std::vector<std::uint32_t> delays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> result;
    for (const Task& task : tasks_) result.push_back(task.delay);
    return result;
  }
  std::vector<Task> tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
  }
  std::size_t pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const Task& task : tasks_) count += !task.cancelled && !task.ran;
    return count;
  }
  std::size_t cancelledCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const Task& task : tasks_) count += task.cancelled;
    return count;
  }
  // Runs the oldest task that is neither cancelled nor run, outside the lock; false when there is none.
  bool runNext() {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Task& task : tasks_)
        if (!task.cancelled && !task.ran) {
          task.ran = true;
          run = task.run;
          break;
        }
    }
    if (!run) return false;
    run();
    return true;
  }
  // Runs the tasks pending now (not those they schedule); returns how many ran.
  std::size_t runPending() {
    std::size_t count = pendingCount(), ran = 0;
    while (ran < count && runNext()) ++ran;
    return ran;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
  bool refusing_ = false;
};
