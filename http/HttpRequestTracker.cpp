#include "http/HttpRequestTracker.h"

#include <algorithm>

#include "http/HttpMethod.h"
#include "http/HttpRequest.h"

HttpRequestTracker::HttpRequestTracker()
    : HttpRequestTracker([](std::future<bool>& drained) {
        return drained.wait_for(drainTimeout) == std::future_status::ready;
      }) {}

HttpRequestTracker::HttpRequestTracker(DrainWait wait) : wait_(std::move(wait)) {}

void HttpRequestTracker::add(const std::weak_ptr<rest::http_request>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{request, {}});
}

void HttpRequestTracker::add(const std::weak_ptr<rest::http_method>& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{{}, method});
}

void HttpRequestTracker::remove(const std::weak_ptr<rest::http_request>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  purge(request.lock());
}

void HttpRequestTracker::remove(const std::weak_ptr<rest::http_method>& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  purge(method.lock());
}

namespace {

// The live object of an entry, as an untyped owner for comparison; empty when it has expired.
template <typename Entry> std::shared_ptr<void> liveOf(const Entry& entry) {
  if (auto request = entry.request.lock()) return request;
  return entry.method.lock();
}

}  // namespace

void HttpRequestTracker::purge(const std::shared_ptr<void>& target) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&target](const Entry& entry) {
                                  auto live = liveOf(entry);
                                  return !live || (target && live == target);
                                }),
                 entries_.end());
  if (entries_.empty() && drained_) drained_();
}

void HttpRequestTracker::cancelPending(std::function<void()> onDrained) {
  std::lock_guard<std::mutex> lock(mutex_);
  drained_ = std::move(onDrained);
  // Expired entries cannot be cancelled and will never be removed by their owner: drop them now, so
  // that a tracker holding nothing alive counts as drained at once.
  purge(nullptr);
  for (const auto& entry : entries_) {
    if (auto request = entry.request.lock())
      request->cancel();
    else if (auto method = entry.method.lock())
      method->cancel();
  }
}

bool HttpRequestTracker::cancelAll() {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> drained = done->get_future();
  auto notified = std::make_shared<bool>(false);
  cancelPending([done, notified] {
    if (*notified) return;  // runs under the tracker's lock: no race on the flag
    *notified = true;
    done->set_value(true);
  });
  bool inTime = wait_(drained);
  std::lock_guard<std::mutex> lock(mutex_);
  drained_ = nullptr;
  return inTime;
}

std::size_t HttpRequestTracker::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
