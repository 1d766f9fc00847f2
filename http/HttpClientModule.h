#pragma once
// HttpClient: the process module through which the programs make their REST calls. It owns one
// rest::http_client shared by all calls; before each call it sets the proxy that the ProxyService
// detected, turns the caller's "head" entries into request headers, writes the JSON body (gzipped on
// request), tracks the outstanding requests so that its stop phase can cancel them, and logs one line
// when a call is sent and one when its result arrives, with every secret masked.
//
// Registered in the ServiceContainer as IHttpClientAdapter.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "http/HttpClient.h"
#include "http/HttpRequestTracker.h"
#include "http/IHttpClientAdapter.h"
#include "logging/Logger.h"
#include "modules/base/IProcessModule.h"

class HttpClient : public IHttpClientAdapter, public IProcessModule {
 public:
  using RequestInfo = RestRequest;

  static constexpr const char* stoppingText = "App is stopping. Will not send requests";
  static constexpr const char* releasedText = "_httpClient is nullptr because App is shutting down";

  // A client with 2 worker threads per hardware thread and request pools of 10.
  HttpClient();
  // A client over the given context (tests give one whose retry policy does not sleep).
  explicit HttpClient(const rest::http_client::context& context);
  ~HttpClient() override;

  void getAsync(const RequestInfo& info, RestCallback callback) override;
  std::shared_ptr<RestResponse> get(const RequestInfo& info) override;
  std::shared_ptr<RestResponse> post(const RequestInfo& info) override;
  void postAsync(const RequestInfo& info, RestCallback callback) override;
  std::shared_ptr<RestResponse> put(const RequestInfo& info) override;
  std::shared_ptr<RestResponse> del(const RequestInfo& info) override;
  bool isStopping() const override { return stopping_.load(); }

  // The proxy of the ProxyService, empty for a direct connection; fails with "invalid map<K, T> key"
  // when no ProxyService is registered, and with rest::invalid_proxy_setting for a setting that names
  // no usable proxy (rest::proxyFromSetting), which the calls turn into their failure result.
  virtual std::shared_ptr<rest::http_proxy> currentProxy();
  // Cancels the tracked requests and waits for them; true when none was left in time.
  virtual bool cancelAll();

  std::string getModuleName() override { return "HttpClient"; }
  void initialize() override;
  void start() override {}
  // Refuses further calls, cancels the outstanding ones (asynchronous calls still queued on the task
  // pool included: each one's callback runs once, with the cancelled result) and waits for them.
  void stop() override;
  // Releases the client; waits until its workers have run every queued call.
  void cleanup() override;

  // The display name of a RestCallType value; "UNKNOWN REST CALL TYPE" for others.
  static const std::string& callTypeName(std::int32_t type);

  // The tracker of outstanding requests.
  const std::shared_ptr<HttpRequestTracker>& tracker() const { return tracker_; }

 private:
  enum class Verb { get, post, put, del };
  struct AsyncCall;

  std::shared_ptr<RestResponse> sendSync(Verb verb, const RequestInfo& info, const char* context);
  void sendAsync(Verb verb, const RequestInfo& info, RestCallback callback, const char* context);
  // Steps common to every call: proxy, request, policy, headers, body, tracking. A proxy setting that
  // announce found unusable fails the call here, after the stopping check.
  std::shared_ptr<rest::http_request> prepare(Verb verb, const RequestInfo& info,
                                              const std::shared_ptr<rest::http_proxy>& proxy,
                                              const std::exception_ptr& proxyFailure,
                                              std::shared_ptr<rest::retry_policy>& policy);
  // The proxy and the "Sending ..." line. An unusable proxy setting (rest::invalid_proxy_setting) is
  // kept in proxyFailure instead of being thrown; other failures of currentProxy reach the caller.
  std::shared_ptr<rest::http_proxy> announce(const RequestInfo& info, std::exception_ptr& proxyFailure);

  void applyProxy(const std::shared_ptr<rest::http_proxy>& proxy);
  std::shared_ptr<rest::http_request> newRequest(Verb verb, const rest::url& target);
  std::shared_ptr<rest::retry_policy> setCallRetryPolicy(const std::shared_ptr<rest::http_request>& request,
                                                         const std::shared_ptr<rest::retry_policy>& policy);
  void setHeaders(rest::http_headers& headers, const RequestInfo& info);
  void setBody(const RequestInfo& info, const std::shared_ptr<rest::http_request>& request);
  // context + ": " + the error's text, also written as an error line; an info line when the call was
  // refused because the module is stopping or released (the normal end of a call at shutdown).
  std::string describeFailure(const std::string& context, const std::exception& error);
  void logResult(const RequestInfo& info, const RestResponse& result);
  // Runs the callback; what it throws is logged, never passed on.
  void deliver(const RestCallback& callback, std::shared_ptr<RestResponse> result);

  std::shared_ptr<rest::http_client> client_;
  std::shared_ptr<HttpRequestTracker> tracker_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  LoggerPtr log_;
};
