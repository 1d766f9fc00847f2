#pragma once
// rest::http_task: one queued asynchronous send. A task-pool worker runs the method's retry loop.
// A task that is destroyed without having run (its pool had stopped, or dropped it while clearing)
// delivers one failure response instead, so that a caller waiting for its callback is never left
// waiting.

#include <memory>

#include "common/TaskPool.h"

namespace rest {

class http_method;

class http_task {
 public:
  static constexpr const char* notRunText = "Request not sent: the task pool has stopped";

  explicit http_task(std::shared_ptr<http_method> method);
  ~http_task();
  http_task(const http_task&) = delete;
  http_task& operator=(const http_task&) = delete;

  // Runs the retry loop; every failure stays inside (the pool catches nothing of its own).
  void run();

 private:
  std::shared_ptr<http_method> method_;
  bool ran_ = false;
};

using http_task_pool = ts::ptl::task_pool<std::shared_ptr<http_task>>;

}  // namespace rest
