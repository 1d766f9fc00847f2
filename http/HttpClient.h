#pragma once
// rest::http_client: the blocking HTTP/1.1 client. For each call it hands out a configured request
// (GET, HEAD, DELETE, POST, PUT) for one URL; the caller fills in headers and body and sends it.
// One bounded object pool per kind limits how many requests of that kind are out at once (a full pool
// makes the caller wait); asynchronous sends run on an optional task pool; a proxy, when set, wraps
// every request; each request gets its own copy of the client's retry policy and its read time-out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/SharedObjectPool.h"
#include "http/HttpDirectRequests.h"
#include "http/HttpProxyRequest.h"
#include "http/HttpStreamRequest.h"
#include "http/HttpTask.h"

namespace rest {

class retry_policy;

class http_client {
 public:
  // The client's resources. Copies get new, empty request pools of the same size and share the task
  // pool and the master retry policy. The task pool stops (running what is queued) once the last
  // context sharing it is gone.
  class context {
   public:
    static constexpr std::uint32_t defaultPoolSize = 32;
    static constexpr int defaultTimeout = 60;

    // Pools of 32, no task pool, time-out 60, a default retry policy.
    context();
    // Pools of `poolSize`; when `workersPerThread` is not 0, a task pool of that many workers per
    // hardware thread (`hardwareThreads`, 0 for the number the system reports). Fails with the
    // system's thread-creation error.
    context(unsigned workersPerThread, std::uint32_t poolSize, unsigned hardwareThreads = 0);
    context(const context& other);
    context& operator=(const context&) = delete;
    ~context();

    const std::shared_ptr<http_task_pool>& taskPool() const { return taskPool_; }
    const std::shared_ptr<retry_policy>& retryPolicy() const { return policy_; }
    // The read time-out of every request handed out afterwards, in whole seconds or in milliseconds.
    int timeout() const { return static_cast<int>(timeoutMs_ / 1000); }
    void setTimeout(int seconds) { timeoutMs_ = static_cast<long long>(seconds) * 1000; }
    std::chrono::milliseconds readTimeout() const { return std::chrono::milliseconds(timeoutMs_.load()); }
    void setReadTimeout(std::chrono::milliseconds timeout) { timeoutMs_ = timeout.count(); }
    std::uint32_t poolSize() const { return poolSize_; }

   private:
    friend class http_client;
    // Stops and joins the task pool when the last context holding it goes.
    struct task_pool_owner;

    std::uint32_t poolSize_;
    std::unique_ptr<ts::ptl::shared_object_pool<http_get_request>> getPool_;
    std::unique_ptr<ts::ptl::shared_object_pool<http_head_request>> headPool_;
    std::unique_ptr<ts::ptl::shared_object_pool<http_proxy_request>> proxyPool_;
    std::unique_ptr<ts::ptl::shared_object_pool<http_stream_request>> streamPool_;
    std::unique_ptr<ts::ptl::shared_object_pool<http_delete_request>> deletePool_;
    std::shared_ptr<http_task_pool> taskPool_;
    std::shared_ptr<task_pool_owner> taskPoolOwner_;
    std::atomic<long long> timeoutMs_{defaultTimeout * 1000LL};
    std::shared_ptr<retry_policy> policy_;
  };

  // Either constructor first makes sure the cipher library has started.
  http_client();
  explicit http_client(const context& ctx);
  virtual ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  virtual std::shared_ptr<http_request> get(const url& target);
  virtual std::shared_ptr<http_request> head(const url& target);
  // The streamed kinds: the result is a rest::http_stream_request (setContent takes the body).
  virtual std::shared_ptr<http_request> post(const url& target);
  virtual std::shared_ptr<http_request> put(const url& target);
  virtual std::shared_ptr<http_request> del(const url& target);
  // An empty reference turns the proxy off; applies to requests handed out afterwards.
  virtual void setProxy(std::shared_ptr<http_proxy> proxy);
  // Applies to requests handed out afterwards.
  virtual void setTimeout(int seconds);

  const context& resources() const { return context_; }

 private:
  template <typename Request>
  std::shared_ptr<http_request> direct(ts::ptl::shared_object_pool<Request>& pool, const url& target);
  std::shared_ptr<http_request> streamed(const url& target, const std::string& method);
  std::shared_ptr<http_proxy> proxy() const;
  void configureRequest(http_request& request) const;

  std::shared_ptr<http_proxy> proxy_;
  context context_;
  mutable std::mutex lock_;
};

}  // namespace rest
