#include "common/TaskPool.h"

#include <exception>

#include "logging/Logger.h"

namespace ts {
namespace ptl {
namespace detail {

std::shared_ptr<logger::logger> task_pool_logger() { return logger::get_logger("task_pool"); }

namespace {

void log_current_exception(const std::shared_ptr<logger::logger>& log) noexcept {
  try {
    if (!log->is_enabled(logger::error)) return;
    try {
      throw;
    } catch (const std::exception& e) {
      log->error("task_pool: task ended with exception: ", e.what());
    } catch (...) {
      log->error("task_pool: task ended with an unknown exception");
    }
  } catch (...) {
    // Nothing more can be done for a line that cannot be written.
  }
}

}  // namespace

void report_task_exception(const std::shared_ptr<logger::logger>& log, const std::function<bool()>& hook) noexcept {
  if (hook) {
    try {
      if (hook()) return;
    } catch (...) {
      log_current_exception(log);  // the hook's own exception
      return;
    }
  }
  log_current_exception(log);
}

}  // namespace detail
}  // namespace ptl
}  // namespace ts
