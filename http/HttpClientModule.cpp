/*
 * Turns a RequestInfo into an HTTP call and the outcome into a RestResponse, returned directly or
 * handed to a callback. Both paths run announce, which reads the proxy setting and logs the call,
 * then prepare, which builds, configures and tracks the request. An asynchronous call keeps its
 * state in an AsyncCall shared by two completion handlers. At shutdown stop comes before cleanup,
 * so that open calls are cancelled before cleanup releases the client.
 */
#include "http/HttpClientModule.h"

#include <json/writer.h>

#include <mutex>
#include <stdexcept>

#include "config/JsonValueHelper.h"
#include "http/GzipText.h"
#include "http/HttpHeaders.h"
#include "http/HttpMethod.h"
#include "http/HttpResponse.h"
#include "http/HttpStreamRequest.h"
#include "http/NoRetryPolicy.h"
#include "http/ProxyAddress.h"
#include "http/ProxyService.h"
#include "http/RestLogMask.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"

namespace {

constexpr unsigned workersPerHardwareThread = 2;
// The limit holds per request kind: 10 GETs and, besides them, 10 streamed requests (POST and PUT
// together) can be out at once, and a further one waits.
constexpr std::uint32_t requestPoolSize = 10;

// Returns null for a non-object or a missing key, so lookups can be chained. The result points
// into json and is valid only as long as that is.
const Json::Value* member(const Json::Value& json, const char* name) {
  if (!json.isObject()) return nullptr;
  return json.find(name, name + std::char_traits<char>::length(name));
}

}  // namespace

// The state an asynchronous call's completion handler owns. The call's result goes to the callback
// exactly once: on the final attempt's response, or, when the attempts end without one (a cancel that
// came while the call was queued or between two attempts), when the task finishes, with the last
// attempt's response or the cancelled result.
struct HttpClient::AsyncCall {
  // Not owned: the module must still exist when the call ends, and nothing in this state extends
  // its life.
  HttpClient* module;
  std::weak_ptr<rest::http_method> method;
  RestCallback callback;
  RequestInfo info;
  std::shared_ptr<rest::retry_policy> policy;
  std::mutex mutex;
  bool done = false;
  // The latest response of an attempt that was not final, kept as the answer in case no later
  // attempt delivers one.
  std::shared_ptr<rest::http_response> last;

  // Called after each attempt; acts on the final one only.
  void onResponse(const std::shared_ptr<rest::http_response>& response) {
    const std::int32_t status = response ? response->statusCode() : -1;
    // The test against 2 means that the count still includes the attempt just made. With 3
    // remaining and a status the policy does not call final, the response is only stored; with 1
    // remaining it is delivered whatever the status.
    const bool final = !policy || policy->remainingAttempts() < 2 || policy->isFinal(status);
    if (!final) {
      // Responses that may be followed by another attempt arrive read into memory.
      std::lock_guard<std::mutex> lock(mutex);
      last = response;
      return;
    }
    // The body is read here, from the connection: a body cut short throws, and the attempt fails
    // like any other (its retries follow, and their answer comes here).
    auto result = std::make_shared<RestResponse>(response, info.bodyReceiver);
    complete(std::move(result));
  }

  // After the last attempt, on the thread that ran it.
  void onFinished() {
    std::shared_ptr<rest::http_response> answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The usual case: onResponse has already delivered the result.
      if (done) return;
      answer = last ? last : std::make_shared<rest::http_response>();  // "Request Cancelled"
    }
    complete(std::make_shared<RestResponse>(answer));
  }

  // The done flag is claimed under the lock, so only the first completion goes on. Tracker, log
  // and callback are used after the lock is released, so a slow callback does not hold the mutex.
  void complete(std::shared_ptr<RestResponse> result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
      last.reset();
    }
    // Removed before delivery, so a callback that calls cancelAll no longer finds its own call in
    // the tracker.
    module->tracker_->remove(method);
    module->logResult(info, *result);
    module->deliver(callback, std::move(result));
  }
};

HttpClient::HttpClient() : HttpClient(rest::http_client::context(workersPerHardwareThread, requestPoolSize)) {}

HttpClient::HttpClient(const rest::http_client::context& context)
    : client_(std::make_shared<rest::http_client>(context)),
      tracker_(std::make_shared<HttpRequestTracker>()),
      log_(logger::get_logger("HttpClient")) {}

HttpClient::~HttpClient() = default;

const std::string& HttpClient::callTypeName(std::int32_t type) { return restCallTypeName(type); }

void HttpClient::initialize() {
  if (log_->is_enabled(logger::trace)) log_->trace("initializing");
}

void HttpClient::stop() {
  if (log_->is_enabled(logger::trace)) log_->trace("stopping HttpClient...");
  // Set before the cancelling, so calls that reach prepare from now on are refused.
  stopping_.exchange(true);
  cancelAll();
  if (log_->is_enabled(logger::trace)) log_->trace("HttpClient stopped.");
}

// The client is moved out under the lock but released outside it. The release can wait for queued
// calls, and a callback run by one of them may start a new call, which needs mutex_.
void HttpClient::cleanup() {
  std::shared_ptr<rest::http_client> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = std::move(client_);
  }
  client.reset();  // runs the queued calls to their end and joins the workers
}

bool HttpClient::cancelAll() { return tracker_->cancelAll(); }

std::shared_ptr<rest::http_proxy> HttpClient::currentProxy() {
  auto proxy = ServiceContainer::resolve<ProxyService>()->currentProxy();
  if (!proxy) return nullptr;
  return std::make_shared<rest::http_proxy>(rest::proxyFromSetting(proxy->urlText()));
}

std::shared_ptr<RestResponse> HttpClient::get(const RequestInfo& info) {
  return sendSync(Verb::get, info, "sending Get message failed");
}
std::shared_ptr<RestResponse> HttpClient::post(const RequestInfo& info) {
  return sendSync(Verb::post, info, "sending Post message failed");
}
std::shared_ptr<RestResponse> HttpClient::put(const RequestInfo& info) {
  return sendSync(Verb::put, info, "sending Put message failed");
}
std::shared_ptr<RestResponse> HttpClient::del(const RequestInfo& info) {
  return sendSync(Verb::del, info, "sending Delete message failed");
}
void HttpClient::getAsync(const RequestInfo& info, RestCallback callback) {
  sendAsync(Verb::get, info, std::move(callback), "sending async Get message failed");
}
void HttpClient::postAsync(const RequestInfo& info, RestCallback callback) {
  sendAsync(Verb::post, info, std::move(callback), "sending async Post message failed");
}

// An invalid proxy setting is handed back in proxyFailure instead of thrown, so the log line is
// still written; prepare rethrows it inside the caller's try block, where it becomes an ordinary
// failure result.
std::shared_ptr<rest::http_proxy> HttpClient::announce(const RequestInfo& info, std::exception_ptr& proxyFailure) {
  std::shared_ptr<rest::http_proxy> proxy;
  try {
    proxy = currentProxy();
  } catch (const rest::invalid_proxy_setting&) {
    // The call fails with this text inside its failure guard; nothing is dialled.
    proxyFailure = std::current_exception();
  }
  if (log_->is_enabled(logger::debug)) {
    std::string via = proxyFailure ? "via proxy: (invalid setting)" : "(no proxy)";
    if (proxy) via = "via proxy: " + rest::maskUrlCredentials(proxy->url.scheme() + "://" + proxy->url.authorityAndPath());
    log_->debug("Sending ", callTypeName(info.callType), " REST call with URL: ", rest::maskUrl(info.url), ", ", via);
  }
  return proxy;
}

// The order matters. The refusals come first, so a stopped module or a bad proxy setting takes no
// request from a pool. The proxy is set before newRequest because it applies only to requests
// handed out afterwards. Tracking comes last, so a step that throws leaves nothing behind in the
// tracker.
std::shared_ptr<rest::http_request> HttpClient::prepare(Verb verb, const RequestInfo& info,
                                                        const std::shared_ptr<rest::http_proxy>& proxy,
                                                        const std::exception_ptr& proxyFailure,
                                                        std::shared_ptr<rest::retry_policy>& policy) {
  if (stopping_.load()) throw std::runtime_error(stoppingText);
  if (proxyFailure) std::rethrow_exception(proxyFailure);
  applyProxy(proxy);
  const rest::url target = rest::url::fromString(info.url);
  auto request = newRequest(verb, target);
  request->setMaxBodySize(info.maxBodyBytes);
  // Bytes already handed to a receiver cannot be taken back: a second attempt would repeat them.
  policy = setCallRetryPolicy(request, info.bodyReceiver ? std::make_shared<rest::no_retry_policy>() : info.retryPolicy);
  setHeaders(*request->headers(), info);
  if (verb == Verb::post || verb == Verb::put) setBody(info, request);
  tracker_->add(request);
  return request;
}

std::shared_ptr<RestResponse> HttpClient::sendSync(Verb verb, const RequestInfo& info, const char* context) {
  std::exception_ptr proxyFailure;
  auto proxy = announce(info, proxyFailure);
  try {
    std::shared_ptr<rest::retry_policy> policy;
    auto request = prepare(verb, info, proxy, proxyFailure, policy);
    auto response = request->send();
    tracker_->remove(request);
    // Constructing the result reads the body, so a body cut short is reported by the catch below,
    // like a failed send.
    auto result = std::make_shared<RestResponse>(response, info.bodyReceiver);
    logResult(info, *result);
    return result;
  } catch (const std::exception& error) {
    auto result = std::make_shared<RestResponse>();
    result->setBody(describeFailure(context, error));
    return result;
  }
}

void HttpClient::sendAsync(Verb verb, const RequestInfo& info, RestCallback callback, const char* context) {
  std::exception_ptr proxyFailure;
  auto proxy = announce(info, proxyFailure);
  std::shared_ptr<RestResponse> failure;
  try {
    std::shared_ptr<rest::retry_policy> policy;
    auto request = prepare(verb, info, proxy, proxyFailure, policy);
    auto call = std::make_shared<AsyncCall>();
    call->module = this;
    call->method = request->method();
    // Copied, not moved: if a later step throws, the callback is still needed below to deliver the
    // failure.
    call->callback = callback;
    call->info = info;
    call->policy = policy;
    // The request object goes back to its pool when this returns; the method lives on with the
    // queued task, so the tracker holds the method, which stop() can cancel also while it waits.
    tracker_->add(call->method);
    // Removed only after the method has been added, so there is no moment at which cancelAll would
    // miss the call.
    tracker_->remove(request);
    request->sendAsync([call](const std::shared_ptr<rest::http_response>& response) { call->onResponse(response); },
                       [call] { call->onFinished(); });
    return;
  } catch (const std::exception& error) {
    failure = std::make_shared<RestResponse>();
    failure->setBody(describeFailure(context, error));
  }
  // A failed start is reported on the caller's own thread, before this method returns, so the
  // caller must not hold a lock that its callback needs.
  deliver(callback, std::move(failure));
}

void HttpClient::applyProxy(const std::shared_ptr<rest::http_proxy>& proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_) client_->setProxy(proxy);
}

std::shared_ptr<rest::http_request> HttpClient::newRequest(Verb verb, const rest::url& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) throw std::runtime_error(releasedText);
  switch (verb) {
    case Verb::get: return client_->get(target);
    case Verb::post: return client_->post(target);
    case Verb::put: return client_->put(target);
    case Verb::del: break;
  }
  return client_->del(target);
}

// Returns the policy the request holds afterwards; a null argument leaves the client's copy in
// place. Asynchronous calls consult the result to recognise their last attempt.
std::shared_ptr<rest::retry_policy> HttpClient::setCallRetryPolicy(const std::shared_ptr<rest::http_request>& request,
                                                                   const std::shared_ptr<rest::retry_policy>& policy) {
  if (policy) {
    if (log_->is_enabled(logger::trace)) {
      rest::url target = request->url();
      log_->trace("set custom retry policy for request: ", rest::maskUrl(target.text()));
    }
    request->setRetryPolicy(policy);
  }
  return request->retryPolicy();
}

void HttpClient::setHeaders(rest::http_headers& headers, const RequestInfo& info) {
  if (const Json::Value* head = member(info.json, "head")) {
    if (const Json::Value* value = member(*head, "Authorization")) headers.set("Authorization", value->asString());
    if (const Json::Value* value = member(*head, "User-Agent")) headers.set("User-Agent", value->asString());
    if (member(*head, "Accept")) headers.set("accept", "application/json");
    headers.set("content-type", "application/json");
    headers.set("cache-control", "no-cache");
  }
  // Set last, after the values taken from the JSON, so that the caller's explicit headers have the
  // final word.
  for (const auto& header : info.headers) headers.set(header.first, header.second);
}

void HttpClient::setBody(const RequestInfo& info, const std::shared_ptr<rest::http_request>& request) {
  std::shared_ptr<std::string> text;
  // A raw body takes precedence over the JSON one. If it is set but empty, no body, length or
  // encoding header is added and the JSON body is not consulted.
  if (info.rawBody) {
    if (info.rawBody->empty()) return;
    text = std::make_shared<std::string>(*info.rawBody);
  } else {
    const Json::Value* body = member(info.json, "body");
    if (!body || body->empty()) return;  // null, [] or {}: no body at all
    text = std::make_shared<std::string>(JsonValueHelper::compactText(*body));
  }
  auto streamed = std::dynamic_pointer_cast<rest::http_stream_request>(request);
  if (!streamed) throw std::logic_error("request kind takes no body");
  if (info.compress) {
    auto compressed = std::make_shared<std::string>(rest::gzipText(*text));
    if (log_->is_enabled(logger::info))
      log_->info("Compressed manifest. Original length: ", text->size(), ", Compressed length: ", compressed->size());
    text = std::move(compressed);
    request->headers()->set("Content-Encoding", "gzip");
  }
  // Set after compression, because the length must count the bytes actually sent: 1000 bytes
  // packed into 300 are announced as 300.
  request->headers()->set("content-length", std::to_string(text->size()));
  // The lambda shares ownership of the text, which keeps it alive for a queued send and lets a
  // retry write the same bytes again.
  streamed->setContent([text](std::ostream& out) { out.write(text->data(), static_cast<std::streamsize>(text->size())); });
}

std::string HttpClient::describeFailure(const std::string& context, const std::exception& error) {
  std::string text = context + ": " + error.what();
  // A call refused because the application is stopping is the normal end of a call at shutdown.
  const std::string what = error.what();
  // Both refusals are plain std::runtime_error objects and are told from other failures by their
  // text alone, so the throwing code must use these same constants.
  if (what == stoppingText || what == releasedText) {
    if (log_->is_enabled(logger::info)) log_->info(text);
  } else if (log_->is_enabled(logger::error)) {
    log_->error(text);
  }
  return text;
}

void HttpClient::logResult(const RequestInfo& info, const RestResponse& result) {
  if (!log_->is_enabled(logger::debug)) return;
  const std::int32_t status = result.getStatusCode();
  if (status >= 200 && status <= 299) {
    log_->debug(callTypeName(info.callType), " REST call succeeded with ", status);
  } else {
    log_->debug(callTypeName(info.callType), " REST call failed (", status, ") for URL: ", rest::maskUrl(info.url),
                " with error: \"", rest::maskBody(result.getBody()), "\"");
  }
}

void HttpClient::deliver(const RestCallback& callback, std::shared_ptr<RestResponse> result) {
  if (!callback) {
    if (log_->is_enabled(logger::trace)) log_->trace("no async callback specified");
    return;
  }
  // An exception from the callback is logged and dropped here, so it cannot escape into the worker
  // thread or to the caller of sendAsync.
  try {
    callback(std::move(result));
  } catch (const std::exception& error) {
    if (log_->is_enabled(logger::error)) log_->error("REST call callback failed: ", error.what());
  } catch (...) {
    if (log_->is_enabled(logger::error)) log_->error("REST call callback failed");
  }
}
