/*
 * Assembles the request line and host header of a request and drives the method object that
 * carries out its attempts. The method keeps its own copy of the request line, so a later change
 * is stored here and passed on to it. send runs the retry loop in the calling thread without
 * holding mutex_, while sendAsync goes through dispatch. cancel reaches a running or queued call
 * through the method object they share.
 */
#include "http/HttpRequest.h"

#include <stdexcept>

#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"
#include "http/RetryPolicy.h"

namespace rest {

// An https URL on port 8443 gives "host:8443" and on port 443 just "host"; an http URL on port 443
// keeps the port, because its default is 80.
std::string hostHeaderValue(const rest::url& target) {
  const std::uint16_t defaultPort = target.isSecure() ? 443 : 80;
  if (target.port() == defaultPort) return target.host();
  return target.host() + ":" + std::to_string(target.port());
}

http_request::http_request(const rest::url& target, task_pool_ptr pool)
    : target_(target), pool_(std::move(pool)), headers_(std::make_shared<http_headers>()) {
  setHostHeader(target_);
}

http_request::http_request(empty_tag, task_pool_ptr pool)
    : pool_(std::move(pool)), headers_(std::make_shared<http_headers>()) {}

http_request::~http_request() = default;

void http_request::setHostHeader(const rest::url& target) { headers_->set("host", hostHeaderValue(target)); }

void http_request::buildRequestLine(const std::string& method, const std::string& target) {
  requestLine_ = method + " " + target + " " + protocol_;
}

void http_request::buildDirect(const std::string& name) {
  methodName_ = name;
  buildRequestLine(methodName_, target_.requestTarget());
  // newMethod is virtual, and during construction the call resolves to the class whose constructor
  // is running, so the base constructor could not make a derived kind's method.
  method_ = newMethod(headers_, requestLine_, target_);
}

std::shared_ptr<http_method> http_request::newMethod(std::shared_ptr<http_headers> headers, const std::string& line,
                                                     const rest::url& target) const {
  return std::make_shared<http_method>(std::move(headers), line, target);
}

std::shared_ptr<http_headers> http_request::headers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return headers_;
}

const rest::url& http_request::url() const { return target_; }

std::shared_ptr<retry_policy> http_request::retryPolicy() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return policy_;
}

void http_request::setRetryPolicy(std::shared_ptr<retry_policy> policy) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  policy_ = std::move(policy);
}

std::shared_ptr<http_response> http_request::send() {
  auto method = method_;
  if (!method) return nullptr;
  if (auto policy = retryPolicy()) {
    policy->reset();
    method->setRetryPolicy(policy);
  }
  method->setKeepAlive((keepAlive_ & 0xff) != 0);
  // Each delivered response is read whole into memory; a later one replaces an earlier one.
  auto kept = std::make_shared<std::shared_ptr<http_response>>();
  // The method still holds this callback after send returns, so the lambda shares ownership of the
  // slot instead of referring to a local variable.
  method->setCallback([kept](const std::shared_ptr<http_response>& response) { *kept = response->clone(); });
  method->runWithRetry();
  return *kept;
}

void http_request::sendAsync(response_callback callback) { sendAsync(std::move(callback), nullptr); }

void http_request::sendAsync(response_callback callback, std::function<void()> finished) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!method_) return;
  method_->setCallback(std::move(callback));
  dispatch(lock, std::move(finished));
}

// The caller passes the lock held. It is still held on return when a pool takes the task, but
// released when the attempts ran here.
void http_request::dispatch(std::unique_lock<std::recursive_mutex>& lock, std::function<void()> finished) {
  if (policy_) method_->setRetryPolicy(policy_);
  auto task = std::make_shared<http_task>(method_, std::move(finished));
  if (pool_) {
    // A stopped pool drops the task, whose destructor then delivers the failure response.
    pool_->submit(std::move(task));
    return;
  }
  // Without a pool the attempts run here; the lock is let go first so that cancel() from another
  // thread can still interrupt them.
  lock.unlock();
  task->run();
}

void http_request::cancel() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (method_) method_->cancel();
}

void http_request::setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive ? 1 : 0; }

void http_request::setRequestLine(const std::string& line) {
  requestLine_ = line;
  if (method_) method_->setRequestLine(line);
}

std::string http_request::preparedResource(const std::string& target) const {
  const auto separator = target.find("://");
  if (separator == std::string::npos) throw std::invalid_argument("no protocol specified");
  const auto end = target.find_first_of("/?", separator + 3);
  // Only the origin is parsed: the rest may be megabytes of an encoded message.
  const rest::url origin = rest::url::fromString(target.substr(0, end));
  // url() is virtual: a proxied request compares with the inner request's URL, not with the proxy
  // address in target_.
  const rest::url& own = url();
  if (origin.scheme() != own.scheme() || origin.host() != own.host() || origin.port() != own.port())
    throw std::invalid_argument("prepare: the target is not on the origin of the request, " + own.scheme() + "://" +
                                hostHeaderValue(own));
  std::string resource = end == std::string::npos ? "/" : target.substr(end);
  if (resource[0] == '?') resource.insert(0, 1, '/');
  for (const char ch : resource) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the test
    // below would refuse them.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) throw std::invalid_argument("prepare: a blank or a control character in the request target");
  }
  return resource;
}

void http_request::prepare(const std::string& target) {
  // The check comes before any change, so a refused target leaves the earlier request line in
  // place.
  const std::string resource = preparedResource(target);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  buildRequestLine(methodName_, resource);
  if (method_) method_->setRequestLine(requestLine_);
}

// The limit is not stored in the request: without a method object the call has no effect.
void http_request::setTimeout(int seconds) {
  if (method_) method_->setTimeout(seconds);
}

void http_request::setReadTimeout(std::chrono::milliseconds timeout) {
  if (method_) method_->setReadTimeout(timeout);
}

void http_request::setMaxBodySize(std::uint64_t maxBytes) {
  if (method_) method_->setMaxBodySize(maxBytes);
}

}  // namespace rest
