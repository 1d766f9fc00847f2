/*
 * Ties the life of a pruning loop to one thread: the thread runs the loop, and stopping means
 * signalling the pruner first and joining afterwards. Whether the thread is joinable serves as the
 * started state, so a loop that ended by itself still counts as started until it is joined.
 */
#include "client/LogPruneService.h"

#include <cerrno>
#include <system_error>

namespace client {

LogPruneService::LogPruneService(const fileops::FilePath& folder, std::int32_t periodSeconds,
                                 std::uint16_t retentionDays, LogFilePruner::Clock clock)
    : pruner_(folder, periodSeconds, retentionDays, std::move(clock)) {}

LogPruneService::~LogPruneService() {
  // A service is stopped by its owner; the destructor only makes sure no thread outlives it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    pruner_.stop();
    thread_.join();
  }
}

void LogPruneService::start() {
  // Assigning over a joinable std::thread would terminate the process, hence the exception.
  if (thread_.joinable()) throw std::system_error(std::make_error_code(std::errc::operation_in_progress), "start");
  thread_ = std::thread([this] { pruner_.run(); });
}

void LogPruneService::stop() {
  // A thread can't join itself, so this is refused before the pruner is told to stop.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "stop");
  pruner_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace client
