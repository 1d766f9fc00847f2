#include "http/HttpMethod.h"

#include <exception>

#include "http/HttpHeaders.h"
#include "http/HttpHeadResponse.h"
#include "http/HttpResponse.h"
#include "http/RetryPolicy.h"
#include "http/TcpIostream.h"
#include "logging/Logger.h"

namespace rest {

http_method::http_method(std::shared_ptr<http_headers> headers, std::string requestLine, const url& target)
    : requestLine_(std::move(requestLine)),
      headers_(std::move(headers)),
      target_(target),
      log_(logger::get_logger("http_method")),
      connection_(std::make_shared<net::tcp_iostream>()),
      policy_(std::make_shared<retry_policy>()) {}

http_method::~http_method() = default;

std::shared_ptr<net::tcp_iostream> http_method::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}

void http_method::setStream(std::shared_ptr<net::tcp_iostream> stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = std::move(stream);
}

void http_method::setRetryPolicy(std::shared_ptr<retry_policy> policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = std::move(policy);
}

std::shared_ptr<retry_policy> http_method::retryPolicy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return policy_;
}

void http_method::setCallback(response_callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

response_callback http_method::callback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

void http_method::setRequestLine(const std::string& line) { requestLine_ = line; }

void http_method::setKeepAlive(bool keepAlive) {
  keepAlive_ = keepAlive;
  headers_->set("connection", keepAlive ? "Keep-Alive" : "Close");
}

void http_method::beforeReconnect() {}

void http_method::runWithRetry() {
  for (;;) {
    auto policy = retryPolicy();
    if (!connection() || !policy || policy->remainingAttempts() == 0) return;
    execute();
  }
}

void http_method::runAttempt(const std::function<void()>& attempt, logger::logger& log) {
  try {
    attempt();
  } catch (const std::exception& e) {
    if (log.is_enabled(logger::trace)) log.trace("Error executing request: ", e.what());
    onError(e.what());
  }
}

void http_method::execute() {
  runAttempt(
      [this] {
        auto conn = connection();
        if (!cancelled_ && conn->eof()) {
          conn->connect(target_);
          // A cancel that came while the new connection was being made found nothing to close.
          if (cancelled_) conn->cancel();
          conn->setReadTimeout(readTimeout());
          if (target_.isSecure()) conn->upgradeToTls(target_.host());
        }
        if (writeRequest(*conn)) handleResponse(readResponse());
      },
      *log_);
}

bool http_method::writeHead(std::ostream& out) {
  // The line of a proxied request carries the target's host as written in its URL.
  http_headers::checkNoLineBreak(requestLine_, "the request line");
  out << requestLine_ << "\r\n";
  headers_->writeTo(out);
  if (headers_->expectsContinue()) {
    auto interim = std::make_shared<http_response>(connection());
    if (interim->statusCode() != 100) {
      handleResponse(std::move(interim));
      return false;
    }
  }
  return true;
}

bool http_method::writeRequest(std::ostream& out) { return writeHead(out); }

namespace {

// The final answer: a server may send "100 Continue" also to a request that did not ask for it, and
// the answer to the request follows it on the same connection.
template <typename Response> std::shared_ptr<http_response> readFinal(const std::shared_ptr<net::tcp_iostream>& conn) {
  std::shared_ptr<http_response> response = std::make_shared<Response>(conn);
  while (response->statusCode() == 100) response = std::make_shared<Response>(conn);
  return response;
}

}  // namespace

std::shared_ptr<http_response> http_method::readResponse() {
  if (cancelled_) return std::make_shared<http_response>();
  return readFinal<http_response>(connection());
}

void http_method::deliver(const std::shared_ptr<http_response>& response) {
  if (response) response->limitBody(maxBodyBytes_);
  auto call = callback();
  if (call) call(response);
}

bool http_method::handleResponse(std::shared_ptr<http_response> response) {
  response->limitBody(maxBodyBytes_);
  auto policy = retryPolicy();
  // The server refused the rest of the request: sending it again would meet the same answer.
  if (response->answeredEarly())
    while (policy->remainingAttempts() > 0) policy->nextAttempt();
  // A response that may be followed by another attempt is read whole, which also drains its body from
  // the connection before the next request goes out on it.
  if (!policy->isFinal(response->statusCode())) response = response->clone();
  deliver(response);
  const bool again = policy->shouldRetry(response);
  // A connection the server ends after this response must not carry the next attempt: it is dropped,
  // so that the next attempt connects afresh.
  if (response->closesConnection() || again) {
    beforeReconnect();
    connection()->releaseAfterResponse(response->closesConnection());
  }
  return !again;
}

void http_method::onError(const std::string& text) {
  auto conn = connection();
  deliver(std::make_shared<http_response>(conn, text));
  retryPolicy()->retryStep();
  beforeReconnect();
  conn->cancel();
}

void http_method::deliverFailure(const std::string& text) noexcept {
  try {
    deliver(std::make_shared<http_response>(connection(), text));
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Response callback failed: ", e.what());
  } catch (...) {
    if (log_->is_enabled(logger::error)) log_->error("Response callback failed");
  }
}

void http_method::cancel() {
  cancelled_ = true;
  if (auto policy = retryPolicy()) policy->setMaxAttempts(0);
  if (auto conn = connection()) conn->cancel();
}

std::shared_ptr<http_response> head_method::readResponse() {
  return readFinal<http_head_response>(connection());
}

}  // namespace rest
