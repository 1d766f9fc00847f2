#include "modules/BaseTMPIEventBus.h"

#include <exception>

#include "common/AsyncTaskPool.h"

BaseTMPIEventBus::BaseTMPIEventBus() : log_(logger::get_logger("BaseTMPIEventBus")) {}

BaseTMPIEventBus::~BaseTMPIEventBus() {
  try {
    stopBus("TMPIEventBusBase");
  } catch (...) {
    // A destructor does not throw; stopping a pool that is already gone does nothing.
  }
}

void BaseTMPIEventBus::initialize() {
  if (log_->is_enabled(logger::trace)) log_->trace("Start TMPI Event Broker : ", getModuleName());
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  if (!pool.isRunning()) {
    try {
      pool.start(1);
    } catch (const std::logic_error&) {
      // The other bus started it in the meantime: keep using that one.
    }
  }
  pool.setExceptionHandler([this] { onTaskException(); });
  if (log_->is_enabled(logger::trace)) log_->trace("TMPI Event Broker Started : ", getModuleName());
}

void BaseTMPIEventBus::stop() { stopBus(getModuleName()); }

void BaseTMPIEventBus::stopBus(const std::string& name) {
  if (log_->is_enabled(logger::trace)) log_->trace("Stop TMPI Event Broker : ", name);
  stopped_.exchange(true);
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  if (pool.isRunning()) pool.stop();
  pool.setExceptionHandler({});
}

void BaseTMPIEventBus::onTaskException() {
  try {
    std::exception_ptr current = std::current_exception();
    if (!current) {
      log_->error("TMPI exception: <unknown>");
      return;
    }
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("TMPI exception: ", e.what());
  } catch (...) {
    log_->error("TMPI exception: <unknown>");
  }
}
