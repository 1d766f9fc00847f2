/*
 * Hands out pooled request objects, wrapped in a proxy request when a proxy is set, and gives each
 * one a retry policy copy and the current read time-out. The context owns the request pools and
 * shares the worker pool with its copies. Direct and streamed requests differ in how the proxy
 * wraps them and in whether the method name is set here. The client's lock covers the proxy
 * pointer and the configuration step, but not the wait for a free request.
 */
#include "http/HttpClient.h"

#include <algorithm>
#include <thread>

#include "common/OpensslInstance.h"
#include "http/RetryPolicy.h"

namespace rest {

// Contexts share this object, so its destructor runs once, when the last of them lets go. Requests
// are given the pool itself, not this owner, so an outstanding request does not delay the stop.
struct http_client::context::task_pool_owner {
  explicit task_pool_owner(std::shared_ptr<http_task_pool> p) : pool(std::move(p)) {}
  ~task_pool_owner() {
    pool->stop();
    // A worker cannot wait for itself; the pool's own destructor lets it finish the queue.
    if (!pool->is_worker()) pool->join();
  }
  std::shared_ptr<http_task_pool> pool;
};

namespace {
template <typename T>
std::unique_ptr<ts::ptl::shared_object_pool<T>> newPool(std::uint32_t size) {
  return std::make_unique<ts::ptl::shared_object_pool<T>>(size);
}
}  // namespace

http_client::context::context() : context(0, defaultPoolSize) {}

http_client::context::context(unsigned workersPerThread, std::uint32_t poolSize, unsigned hardwareThreads)
    : poolSize_(poolSize),
      getPool_(newPool<http_get_request>(poolSize)),
      headPool_(newPool<http_head_request>(poolSize)),
      proxyPool_(newPool<http_proxy_request>(poolSize)),
      streamPool_(newPool<http_stream_request>(poolSize)),
      deletePool_(newPool<http_delete_request>(poolSize)),
      policy_(std::make_shared<retry_policy>()) {
  if (workersPerThread != 0) {
    // hardware_concurrency may return 0 when the number is unknown, so at least 1 is used. With 2
    // workers per thread and 8 threads the pool gets 16 workers.
    const unsigned hardware =
        hardwareThreads != 0 ? hardwareThreads : std::max(1u, std::thread::hardware_concurrency());
    taskPool_ = std::make_shared<http_task_pool>(workersPerThread * hardware);
    taskPoolOwner_ = std::make_shared<task_pool_owner>(taskPool_);
  }
}

// Written out because neither the unique_ptr pools nor the atomic can be copied. The time-out is a
// snapshot: a later setTimeout on one context leaves the other alone.
http_client::context::context(const context& other)
    : poolSize_(other.poolSize_),
      getPool_(newPool<http_get_request>(poolSize_)),
      headPool_(newPool<http_head_request>(poolSize_)),
      proxyPool_(newPool<http_proxy_request>(poolSize_)),
      streamPool_(newPool<http_stream_request>(poolSize_)),
      deletePool_(newPool<http_delete_request>(poolSize_)),
      taskPool_(other.taskPool_),
      taskPoolOwner_(other.taskPoolOwner_),
      timeoutMs_(other.timeoutMs_.load()),
      policy_(other.policy_) {}

// The task pool is stopped (when this was its last user) before the request pools go, so queued
// requests still find their pools while they run.
http_client::context::~context() { taskPoolOwner_.reset(); }

namespace {
// The cipher library starts before anything of the client exists.
const http_client::context& withCipherLibrary(const http_client::context& ctx) {
  SSLhelper::openssl_instance::get();
  return ctx;
}
}  // namespace

http_client::http_client() : http_client(context()) {}

http_client::http_client(const context& ctx) : context_(withCipherLibrary(ctx)) {}

http_client::~http_client() = default;

std::shared_ptr<http_proxy> http_client::proxy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return proxy_;
}

void http_client::setProxy(std::shared_ptr<http_proxy> proxy) {
  std::lock_guard<std::mutex> lock(lock_);
  proxy_ = std::move(proxy);
}

void http_client::setTimeout(int seconds) { context_.setTimeout(seconds); }

void http_client::configureRequest(http_request& request) const {
  std::lock_guard<std::mutex> lock(lock_);
  // A separate policy object per request, so that requests do not share one and the master stays
  // as it is.
  request.setRetryPolicy(std::make_shared<retry_policy>(*context_.policy_));
  request.setReadTimeout(context_.readTimeout());
}

template <typename Request>
std::shared_ptr<http_request> http_client::direct(ts::ptl::shared_object_pool<Request>& pool, const url& target) {
  // Waiting for a free request happens without the client's lock.
  std::shared_ptr<http_request> request = pool.acquire(target, context_.taskPool_);
  // The direct request moves into the proxy request, so a proxied call draws on two pools.
  if (auto viaProxy = proxy())
    request = context_.proxyPool_->acquire(viaProxy, std::move(request), context_.taskPool_);
  configureRequest(*request);
  return request;
}

std::shared_ptr<http_request> http_client::streamed(const url& target, const std::string& method) {
  std::shared_ptr<http_stream_request> request = context_.streamPool_->acquire(target, context_.taskPool_);
  // The wrapper is created directly, not taken from a pool; the inner request still comes from the
  // stream pool, whose limit therefore applies with a proxy too.
  if (auto viaProxy = proxy())
    request = std::make_shared<http_stream_proxy_request>(std::move(request), context_.taskPool_, viaProxy);
  // Set after the wrapping, so that the method and the configuration go to the outermost request.
  request->setMethod(method);
  configureRequest(*request);
  return request;
}

std::shared_ptr<http_request> http_client::get(const url& target) { return direct(*context_.getPool_, target); }
std::shared_ptr<http_request> http_client::head(const url& target) { return direct(*context_.headPool_, target); }
std::shared_ptr<http_request> http_client::del(const url& target) { return direct(*context_.deletePool_, target); }
std::shared_ptr<http_request> http_client::post(const url& target) { return streamed(target, "POST"); }
std::shared_ptr<http_request> http_client::put(const url& target) { return streamed(target, "PUT"); }

}  // namespace rest
