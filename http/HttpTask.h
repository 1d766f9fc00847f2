#pragma once
// rest::http_task: one queued asynchronous send. A task-pool worker runs the method's retry loop,
// then the optional `finished` function. A task that is destroyed without having run (its pool had
// stopped, or dropped it while clearing) delivers one failure response instead, then runs `finished`,
// so that a caller waiting for its callback is never left waiting.

#include <functional>
#include <memory>

#include "common/TaskPool.h"

namespace rest {

class http_method;

class http_task {
 public:
  static constexpr const char* notRunText = "Request not sent: the task pool has stopped";

  explicit http_task(std::shared_ptr<http_method> method, std::function<void()> finished = nullptr);
  ~http_task();
  http_task(const http_task&) = delete;
  http_task& operator=(const http_task&) = delete;

  // Runs the retry loop; every failure stays inside (the pool catches nothing of its own).
  void run();

 private:
  void finish() noexcept;

  std::shared_ptr<http_method> method_;
  std::function<void()> finished_;
  bool ran_ = false;
};

using http_task_pool = ts::ptl::task_pool<std::shared_ptr<http_task>>;

}  // namespace rest
