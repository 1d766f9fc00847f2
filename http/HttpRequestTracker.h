#pragma once
// Weak references to the requests a module has sent and not yet finished, so that its shutdown can
// cancel them and wait until they are gone. Entries whose request no longer exists are dropped
// whenever the tracker is changed or cancelled; they never hold a shutdown up.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace rest {
class http_request;
}

class HttpRequestTracker {
 public:
  // Waits until the drained future is ready or gives up; true when it became ready in time.
  using DrainWait = std::function<bool(std::future<bool>& drained)>;

  static constexpr std::chrono::seconds drainTimeout{30};

  // Waits for at most drainTimeout (steady clock).
  HttpRequestTracker();
  explicit HttpRequestTracker(DrainWait wait);
  virtual ~HttpRequestTracker() = default;
  HttpRequestTracker(const HttpRequestTracker&) = delete;
  HttpRequestTracker& operator=(const HttpRequestTracker&) = delete;

  // Cancels every live request and waits until none is tracked; true when that happened in time.
  virtual bool cancelAll();
  // Appends the request (no check for duplicates).
  virtual void add(const std::weak_ptr<rest::http_request>& request);
  // Erases every entry of the request and every expired entry; when nothing is left and a cancelAll
  // waits, wakes it.
  virtual void remove(const std::weak_ptr<rest::http_request>& request);

  // The first half of cancelAll: installs onDrained, drops expired entries, and cancels every live
  // request, or calls onDrained at once when nothing is left. Runs under the tracker's lock, the
  // cancels and onDrained included, so onDrained must not call the tracker.
  void cancelPending(std::function<void()> onDrained);

  // Entries, expired ones included (for tests and diagnostics).
  std::size_t size() const;

 private:
  // Erases expired entries and those of target (when alive); calls the drained callback when empty.
  void purge(const std::shared_ptr<rest::http_request>& target);

  std::vector<std::weak_ptr<rest::http_request>> entries_;
  std::function<void()> drained_;
  mutable std::mutex mutex_;
  DrainWait wait_;
};
