/*
 * Runs one web API call as a loop of attempts bounded by a retry count and a deadline, with the
 * statistics publication built on top. execute builds the request once through the virtual hooks
 * and resends that same object, changing just its time limit. A subclass must therefore have its
 * URL, body and header sources stored before execute runs.
 */
#include "sdk/APIRequest.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace Plx {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Clock::time_point nowOf(const RetryTiming& timing) { return timing.now ? timing.now() : Clock::now(); }

bool waitOf(const RetryTiming& timing, milliseconds duration) {
  if (timing.wait) return timing.wait(duration);
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
  return true;
}

// Keeps the rest of the last response received, such as its body, and replaces the status and
// message.
HttpResponse exhausted(HttpResponse result, const std::string& why, const std::string& lastError) {
  result.status = 408;
  result.message = "Request failed, " + why + " " + lastError;
  return result;
}

}  // namespace

milliseconds APIRequest::retryDelay(unsigned attempt) const {
  // Attempts 1, 2, 3 and 4 give 1000, 2000, 4000 and 8000 ms; later ones stay at 8000. Attempt 0
  // counts as 1, which keeps the unsigned subtraction from wrapping.
  return milliseconds(1000LL << std::min(attempt > 0 ? attempt - 1 : 0u, 3u));
}

HttpRequest APIRequest::buildRequest() const {
  HttpRequest request;
  request.url.text = getUrl();
  Url::parse(request.url);
  if (!helper_->proxyUrl.empty()) {
    request.proxy.text = helper_->proxyUrl;
    Url::parse(request.proxy);
  }
  const std::string body = getBody();
  if (!body.empty()) request.body = body;
  addHeaders(request);
  return request;
}

HttpResponse APIRequest::execute() {
  HttpResponse result;
  if (helper_ == nullptr) {
    result.status = 500;
    result.message = "HTTP Helper object not found";
    return result;
  }
  HttpRequest request = buildRequest();
  const Clock::time_point deadline = nowOf(timing) + timing.budget;
  std::string lastError;
  for (unsigned attempt = 1;; ++attempt) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - nowOf(timing));
    // A rest under one millisecond truncates to zero and ends the call here; sent as a time limit,
    // zero would make CppHttpHelper use its default.
    if (left.count() <= 0) return exhausted(result, "time budget exhausted", lastError);
    request.timeout = std::min(timing.attemptLimit, left);
    try {
      const HttpResponse response = methodCode() == 1 ? helper_->post(request) : helper_->get(request);
      result = response;
      if (result.status != 500 && result.status != 408) return result;
    } catch (const std::exception& e) {
      lastError = e.what();
    }
    if (attempt > maxRetries) return exhausted(result, "retry count exhausted", lastError);
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - nowOf(timing));
    // A wait that would use up the budget is not begun: with 3 s left after attempt 3, the 4 s
    // delay ends the call at once.
    if (rest <= retryDelay(attempt)) return exhausted(result, "time budget exhausted", lastError);
    if (!waitOf(timing, retryDelay(attempt))) return exhausted(result, "transfer canceled", lastError);
  }
}

void APIRequestPublishStats::publish(const std::string& url, const std::string& body) {
  url_ = url;
  body_ = body;
  const HttpResponse response = execute();
  if (response.status != 200) throw std::runtime_error(response.message);
}

void APIRequestPublishStatsDetailed::addHeaders(HttpRequest& request) const {
  request.setHeader("content-type", "application/json");
  request.setHeader("accept", "application/json");
  if (generator_) {
    const Json::Value agent = generator_->getMember("userAgent");
    if (!agent.isNull()) request.setHeader("user-agent", agent.asString());
  }
}

void APIRequestPublishStatsDetailed::publish(const std::string& url,
                                             const std::shared_ptr<TransferStatsGenerator>& generator) {
  // Stored before publishing, since addHeaders reads it while execute builds the request.
  generator_ = generator;
  APIRequestPublishStats::publish(url, generator->toJsonText());
}

}  // namespace Plx
