#pragma once
// rest::http_request: one HTTP/1.1 exchange with one server: target URL, header map, request line and
// the execution settings (keep-alive, read time-out, retry policy). Its method object connects, writes
// the request, reads the response and repeats the attempt while the retry policy allows.
//
// Requests come from rest::http_client, which configures them; the caller fills in headers (and, for
// the streamed kinds, the body) and sends synchronously (send returns the last response) or
// asynchronously (the callback receives the response of every attempt).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/HttpMethod.h"
#include "http/HttpTask.h"
#include "http/Url.h"

namespace rest {

class http_headers;
class http_response;
class retry_policy;

// The address of a proxy (scheme, host, port).
struct http_proxy {
  rest::url url;
};

class http_request {
 public:
  using task_pool_ptr = std::shared_ptr<http_task_pool>;

  http_request(const rest::url& target, task_pool_ptr pool);
  virtual ~http_request();
  http_request(const http_request&) = delete;
  http_request& operator=(const http_request&) = delete;

  // The header map the caller fills in before sending; names are stored lower-cased.
  virtual std::shared_ptr<http_headers> headers();
  virtual const rest::url& url() const;
  // Runs the attempts in the calling thread and returns the last response, its body read into memory;
  // empty when no attempt ran.
  virtual std::shared_ptr<http_response> send();
  // Queues the attempts on the task pool (or runs them at once without one); the callback receives
  // the response of every attempt.
  virtual void sendAsync(response_callback callback);
  // The same, and `finished` runs once after the last attempt, on the thread that ran them: also when
  // no attempt ran (a request cancelled while it was queued) and when a stopped pool dropped it.
  void sendAsync(response_callback callback, std::function<void()> finished);
  // Stops the request for good; may come from any thread and interrupts a blocked read or write.
  virtual void cancel();
  // When set, the next send asks for a persistent connection.
  virtual void setKeepAlive(bool keepAlive);
  virtual void setRequestLine(const std::string& line);
  // Aims the request at `target`, a URI text with the same scheme, host and port as url(), for the
  // sends that follow: its path and query go into the request line as written (the caller has encoded
  // them), while the connection, headers, keep-alive, time-outs and retry policy stay. Not while a send
  // of this request runs. Throws std::invalid_argument for another origin, and for a path or query
  // holding a blank or a control character (neither names the target: it may carry a token).
  virtual void prepare(const std::string& target);
  // Read wait limit in seconds for every connection made afterwards.
  virtual void setTimeout(int seconds);
  // The same limit in milliseconds.
  void setReadTimeout(std::chrono::milliseconds timeout);
  // The longest response body an attempt accepts (http_method::setMaxBodySize); 0 for no limit.
  void setMaxBodySize(std::uint64_t maxBytes);

  std::shared_ptr<retry_policy> retryPolicy() const;
  void setRetryPolicy(std::shared_ptr<retry_policy> policy);

  const std::string& methodName() const { return methodName_; }
  const std::string& requestLine() const { return requestLine_; }
  const std::shared_ptr<http_method>& method() const { return method_; }

  // A new method object of this request's kind (a HEAD request reads headers-only responses).
  virtual std::shared_ptr<http_method> newMethod(std::shared_ptr<http_headers> headers, const std::string& line,
                                                 const rest::url& target) const;

 protected:
  struct empty_tag {};
  // An empty base: default URL, no header map entries, no method.
  http_request(empty_tag, task_pool_ptr pool);

  // "host" = the URL's host, with ":" and the port when the port is not the scheme's default.
  void setHostHeader(const rest::url& target);
  // method + " " + target + " HTTP/1.1".
  void buildRequestLine(const std::string& method, const std::string& target);
  // The path and query of a prepare target, checked as prepare says.
  std::string preparedResource(const std::string& target) const;
  // For the kinds sent straight to the target: method name, the line from the URL's request target,
  // and a method object of this kind (call from the kind's own constructor).
  void buildDirect(const std::string& name);
  // Hands the policy to the method and queues (or runs) the retry loop.
  void dispatch(std::unique_lock<std::recursive_mutex>& lock, std::function<void()> finished);

  rest::url target_;
  task_pool_ptr pool_;
  std::shared_ptr<http_headers> headers_;
  std::string requestLine_;
  std::string methodName_;
  std::shared_ptr<retry_policy> policy_;
  std::shared_ptr<http_method> method_;
  const std::string protocol_ = "HTTP/1.1";
  mutable std::recursive_mutex mutex_;
  std::int32_t keepAlive_ = 0;
};

// The host header value for a URL: the host, and ":" and the port unless it is the scheme's default.
std::string hostHeaderValue(const rest::url& target);

}  // namespace rest
