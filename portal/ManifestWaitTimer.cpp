/*
 * Keeps one deadline and one callback per transfer id and runs the callback when its deadline has
 * come. arm and disarm change the map under mutex_, and the worker sleeps until the earliest
 * deadline or a wake, then calls expireDue. Ids armed before start are kept and served once the
 * worker runs.
 */
#include "portal/ManifestWaitTimer.h"

#include <exception>
#include <utility>
#include <vector>

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

ManifestWaitTimer::ManifestWaitTimer() : ManifestWaitTimer(Clock([] { return std::chrono::steady_clock::now(); })) {}

ManifestWaitTimer::ManifestWaitTimer(Clock clock) : clock_(std::move(clock)), log_(logger::get_logger("ManifestWaitTimer")) {}

ManifestWaitTimer::ManifestWaitTimer(std::chrono::seconds wait, Clock clock)
    : wait_(wait), clock_(std::move(clock)), log_(logger::get_logger("ManifestWaitTimer")) {}

ManifestWaitTimer::~ManifestWaitTimer() { stop(); }

void ManifestWaitTimer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || worker_.joinable()) return;
  running_ = true;
  worker_ = std::thread([this] { run(); });
}

void ManifestWaitTimer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the lock, so the worker cannot miss it between its test of running_ and its
    // wait. The join below is outside the lock, because the worker needs the mutex to leave its
    // wait.
    running_ = false;
    entries_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::chrono::seconds ManifestWaitTimer::getWait() const {
  if (wait_) return *wait_;
  return std::chrono::seconds(ServiceContainer::resolve<IJsonConfig>()->getManifestWaitSecs());
}

void ManifestWaitTimer::arm(const std::string& transferId, Expiry expiry) {
  const std::chrono::steady_clock::time_point deadline = clock_() + getWait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[transferId] = Entry{deadline, std::move(expiry)};
  }
  // The worker may be sleeping without a limit on an empty map, or towards a later deadline than
  // this one. disarm needs no wake: the worker then wakes at the old deadline, finds nothing due
  // and looks again.
  wake_.notify_all();
}

void ManifestWaitTimer::disarm(const std::string& transferId) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(transferId);
}

bool ManifestWaitTimer::isArmed(const std::string& transferId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(transferId) != 0;
}

void ManifestWaitTimer::expireDue() {
  std::vector<std::pair<std::string, Expiry>> due;
  {
    const std::chrono::steady_clock::time_point now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      // A deadline equal to now is due: armed at second 1000 with a wait of 600, an id expires
      // from 1600 on.
      if (entry->second.deadline > now) {
        ++entry;
        continue;
      }
      due.emplace_back(entry->first, std::move(entry->second.expiry));
      entry = entries_.erase(entry);
    }
  }
  // The due entries were moved out under the lock and run without it, so an expiry can call arm or
  // disarm, which lock the same mutex.
  for (auto& [id, expiry] : due) {
    try {
      if (expiry) expiry();
    } catch (const std::exception& e) {
      if (log_->is_enabled(logger::error)) log_->error("The manifest wait of transfer ", id, " failed: ", e.what());
    }
  }
}

void ManifestWaitTimer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    std::chrono::steady_clock::time_point next = entries_.begin()->second.deadline;
    // The map is ordered by id, not by deadline, so the earliest one takes a full scan, repeated
    // after each wake.
    for (const auto& entry : entries_)
      if (entry.second.deadline < next) next = entry.second.deadline;
    const std::chrono::steady_clock::time_point now = clock_();
    if (next > now) {
      wake_.wait_for(lock, next - now);
      continue;
    }
    // expireDue locks mutex_ itself, so it must be free here; running_ is read again once the lock
    // is back.
    lock.unlock();
    expireDue();
    lock.lock();
  }
}
