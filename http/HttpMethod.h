#pragma once
// rest::http_method executes one request over one connection: it connects (and upgrades to TLS) when
// needed, writes the request line, the headers and (in subclasses) the body, reads the response,
// hands every response to its callback and repeats the attempt while its retry policy allows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "http/Url.h"

namespace logger {
class logger;
}

namespace rest {

class http_headers;
class http_response;
class retry_policy;
namespace net {
class tcp_iostream;
}

using response_callback = std::function<void(const std::shared_ptr<http_response>&)>;

class http_method {
 public:
  http_method(std::shared_ptr<http_headers> headers, std::string requestLine, const url& target);
  virtual ~http_method();
  http_method(const http_method&) = delete;
  http_method& operator=(const http_method&) = delete;

  // Writes the request; true when the response is still to be read, false when it has been handled
  // already (an expect-continue request that got a final answer instead of 100).
  virtual bool writeRequest(std::ostream& out);
  // Runs whenever the connection is about to be dropped or renewed.
  virtual void beforeReconnect();
  // Replaces the connection (the tunnel method lends its connection to its inner method).
  virtual void setStream(std::shared_ptr<net::tcp_iostream> stream);
  virtual std::shared_ptr<http_response> readResponse();
  // Marks the method cancelled for good, takes every attempt from the policy it holds now and closes
  // the connection, which wakes a thread blocked on it.
  virtual void cancel();
  virtual void setRequestLine(const std::string& line);
  virtual void deliver(const std::shared_ptr<http_response>& response);
  // One attempt; never throws a standard exception.
  virtual void execute();

  // Runs attempts until the policy has none left.
  void runWithRetry();
  // Delivers the response and applies the retry decision; true when no further attempt is due. An
  // answer that came early (http_response::answeredEarly) takes every remaining attempt first.
  bool handleResponse(std::shared_ptr<http_response> response);
  // Turns a failed attempt into a status -1 response, takes a retry step and drops the connection.
  void onError(const std::string& text);
  // Delivers a status -1 response with the text without taking a retry step (a request that never ran).
  void deliverFailure(const std::string& text) noexcept;

  void setKeepAlive(bool keepAlive);
  void setRetryPolicy(std::shared_ptr<retry_policy> policy);
  std::shared_ptr<retry_policy> retryPolicy() const;
  void setCallback(response_callback callback);
  response_callback callback() const;
  // The read time-out of the connections made afterwards (default 60 s).
  void setTimeout(int seconds) { readTimeoutMs_ = static_cast<long long>(seconds) * 1000; }
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeoutMs_ = timeout.count(); }
  int timeout() const { return static_cast<int>(readTimeoutMs_ / 1000); }
  std::chrono::milliseconds readTimeout() const { return std::chrono::milliseconds(readTimeoutMs_.load()); }
  // The longest response body that the responses of later attempts hand over (0: no limit); a longer
  // one fails its attempt with rest::body_too_large, also where the response is read into memory
  // before its delivery (clone).
  void setMaxBodySize(std::uint64_t maxBytes) { maxBodyBytes_ = maxBytes; }

  const url& target() const { return target_; }
  const std::string& requestLine() const { return requestLine_; }
  const std::shared_ptr<http_headers>& headers() const { return headers_; }
  bool isCancelled() const { return cancelled_; }
  std::shared_ptr<net::tcp_iostream> connection() const;

 protected:
  // The request line, CR LF and the headers; then the expect-continue exchange. Same result as
  // writeRequest.
  bool writeHead(std::ostream& out);
  // Catches an attempt's failure, logs it at trace level on `log` and hands it to onError.
  void runAttempt(const std::function<void()>& attempt, logger::logger& log);

  std::string requestLine_;
  std::shared_ptr<http_headers> headers_;
  const url target_;
  std::atomic<bool> cancelled_{false};
  bool keepAlive_ = false;
  std::atomic<long long> readTimeoutMs_{60000};
  std::atomic<std::uint64_t> maxBodyBytes_{0};
  std::shared_ptr<logger::logger> log_;

 private:
  // Guards the connection, policy and callback references, which cancel() reads from another thread.
  mutable std::mutex mutex_;
  std::shared_ptr<net::tcp_iostream> connection_;
  std::shared_ptr<retry_policy> policy_;
  response_callback callback_;
};

// Reads a headers-only response, also when cancelled.
class head_method : public http_method {
 public:
  using http_method::http_method;
  std::shared_ptr<http_response> readResponse() override;
};

}  // namespace rest
