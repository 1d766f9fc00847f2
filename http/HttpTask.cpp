/*
 * Runs one queued send and calls its finish function once, whether the send succeeds, throws or
 * never starts. run and the destructor share ran_, which decides who finishes the task.
 */
#include "http/HttpTask.h"

#include <exception>

#include "http/HttpMethod.h"
#include "logging/Logger.h"

namespace rest {

http_task::http_task(std::shared_ptr<http_method> method, std::function<void()> finished)
    : method_(std::move(method)), finished_(std::move(finished)) {}

http_task::~http_task() {
  if (ran_) return;
  if (method_) method_->deliverFailure(notRunText);
  finish();
}

void http_task::run() {
  // Set before the send, so that a send that throws is not answered again by the destructor.
  ran_ = true;
  try {
    method_->runWithRetry();
  } catch (const std::exception& e) {
    auto log = logger::get_logger("http_task");
    if (log->is_enabled(logger::error)) log->error("Asynchronous request failed: ", e.what());
  } catch (...) {
    auto log = logger::get_logger("http_task");
    if (log->is_enabled(logger::error)) log->error("Asynchronous request failed");
  }
  finish();
}

void http_task::finish() noexcept {
  if (!finished_) return;
  // The destructor calls this too, so an exception from the caller's function must end here.
  try {
    finished_();
  } catch (const std::exception& e) {
    auto log = logger::get_logger("http_task");
    if (log->is_enabled(logger::error)) log->error("Asynchronous request failed: ", e.what());
  } catch (...) {
    auto log = logger::get_logger("http_task");
    if (log->is_enabled(logger::error)) log->error("Asynchronous request failed");
  }
  // Emptied so that a further call returns at once.
  finished_ = nullptr;
}

}  // namespace rest
