#pragma once
// Weak references to the requests a module has sent and not yet finished, so that its shutdown can
// cancel them and wait until they are gone. Entries whose request no longer exists are dropped
// whenever the tracker is changed or cancelled; they never hold a shutdown up.
//
// An asynchronous call is tracked by its method object (rest::http_method) instead: the request object
// goes back to its pool as soon as the call is queued, while the method lives on with the queued task
// until its last attempt. Cancelling the method stops the call whether it runs or still waits in the
// queue.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace rest {
class http_method;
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
  // The same for the method of an asynchronous call.
  void add(const std::weak_ptr<rest::http_method>& method);
  void remove(const std::weak_ptr<rest::http_method>& method);

  // The first half of cancelAll: installs onDrained, drops expired entries, and cancels every live
  // request, or calls onDrained at once when nothing is left. Runs under the tracker's lock, the
  // cancels and onDrained included, so onDrained must not call the tracker.
  void cancelPending(std::function<void()> onDrained);

  // Entries, expired ones included (for tests and diagnostics).
  std::size_t size() const;

 private:
  // One tracked call: a request, or the method of an asynchronous call.
  struct Entry {
    std::weak_ptr<rest::http_request> request;
    std::weak_ptr<rest::http_method> method;
  };

  // Erases expired entries and those of target (when alive); calls the drained callback when empty.
  void purge(const std::shared_ptr<void>& target);

  std::vector<Entry> entries_;
  std::function<void()> drained_;
  mutable std::mutex mutex_;
  DrainWait wait_;
};
