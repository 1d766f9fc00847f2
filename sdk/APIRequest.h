#pragma once
// One call to the service's web API with its retry rule, and the statistics publication built on it.
//
// execute sends the request through the HTTP helper (not owned; the library's current one) and
// retries a failed attempt (the sending threw, or the status was 500 or 408) after the attempt's
// retry delay, up to maxRetries retries (7 attempts). The whole call keeps to a time budget: each
// attempt gets at most the attempt limit and the budget's rest as its request time limit, no attempt
// starts once the budget is spent, and a delay never outlasts it. The waits go through
// RetryTiming::wait, which the transfer ends early on cancel; after a cancel no further attempt is
// made. The result of an exhausted call is status 408 with "Request failed, retry count exhausted "
// (or "Request failed, time budget exhausted ", or "Request failed, transfer canceled ") followed by
// the last sending error's text.
//
// Objects live for one call on one thread (the transfer's run thread); nothing is shared but the
// helper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/HttpHelper.h"
#include "sdk/RetryTiming.h"
#include "sdk/TransferStatsGenerator.h"

namespace Plx {

class APIRequest {
 public:
  explicit APIRequest(HttpHelper* helper) : helper_(helper) {}
  virtual ~APIRequest() = default;

  // The wait before the attempt after attempt number `attempt` (1, 2, ...): 1 s doubling to at most
  // 8 s. Zero or less: no wait.
  virtual std::chrono::milliseconds retryDelay(unsigned attempt) const;
  virtual void addHeaders(HttpRequest& request) const = 0;
  virtual std::string getBody() const { return body_; }
  virtual std::string getUrl() const { return url_; }
  // 1: POST, anything else: GET.
  virtual int methodCode() const = 0;

  // The response of the call (see above). A malformed URL (MalformedUrlException) leaves it before
  // anything is sent; errors of the sending are absorbed into the retries.
  HttpResponse execute();
  // The request: URL parsed, the helper's proxy, the body, the headers.
  HttpRequest buildRequest() const;

  uint8_t maxRetries = 6;
  RetryTiming timing;

 protected:
  HttpHelper* helper_;
  std::string url_;
  std::string body_;
};

class APIRequestPublishStats : public APIRequest {
 public:
  using APIRequest::APIRequest;
  // Posts body to url; std::runtime_error with the response's message unless the status is 200.
  virtual void publish(const std::string& url, const std::string& body);
};

class APIRequestPublishStatsDetailed : public APIRequestPublishStats,
                                       public std::enable_shared_from_this<APIRequestPublishStatsDetailed> {
 public:
  using APIRequestPublishStats::APIRequestPublishStats;
  using APIRequestPublishStats::publish;

  // "content-type" and "accept" "application/json"; "user-agent" the generator's "userAgent" member
  // when there is one.
  void addHeaders(HttpRequest& request) const override;
  int methodCode() const override { return 1; }
  // Keeps the generator, posts its JSON text to url; errors as for publish(url, body).
  void publish(const std::string& url, const std::shared_ptr<TransferStatsGenerator>& generator);

 private:
  std::shared_ptr<TransferStatsGenerator> generator_;
};

}  // namespace Plx
