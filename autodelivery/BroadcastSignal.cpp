#include "autodelivery/BroadcastSignal.h"

#include <exception>
#include <system_error>

#include "logging/Logger.h"

namespace ts {
namespace ptl {

namespace {

// Logs the exception of a handler call; the worker goes on with the next call.
task_pool<std::function<void()>>::exception_hook handlerExceptionLog() {
  return [log = logger::get_logger("BroadcastSignal")] {
    if (!log->is_enabled(logger::error)) return true;
    try {
      throw;
    } catch (const std::exception& e) {
      log->error("BroadcastSignal: handler ended with exception: ", e.what());
    } catch (...) {
      log->error("BroadcastSignal: handler ended with an unknown exception");
    }
    return true;
  };
}

}  // namespace

BroadcastSignal::BroadcastSignal() : workers_(1, handlerExceptionLog()) {}

BroadcastSignal::~BroadcastSignal() {
  workers_.stop();
  // On the worker itself (the last owner let go inside a call) the pool finishes the queue on its own.
  if (!workers_.is_worker()) workers_.join();
}

void BroadcastSignal::close() {
  if (workers_.is_worker()) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  std::vector<generic_any> dropped;
  {
    std::lock_guard<std::mutex> lock(handlerLock_);
    dropped.swap(handlers_);
  }
  dropped.clear();  // outside the lock: a handler's captures may reach back into this signal
  workers_.stop();
  workers_.join();
}

void BroadcastSignal::deliver(std::function<void()> task) { workers_.submit(std::move(task)); }

}  // namespace ptl
}  // namespace ts
