#include "http/GAReporterImpl.h"

#include <json/value.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/VersionCheckerWin.h"
#include "common/WindowsConfigChecker.h"
#include "config/JsonValueHelper.h"
#include "http/HttpClient.h"
#include "http/HttpHeaders.h"
#include "http/HttpRequestTracker.h"
#include "http/HttpResponse.h"
#include "http/HttpStreamRequest.h"
#include "http/InstallStatusCode.h"
#include "http/NoRetryPolicy.h"
#include "logging/Logger.h"

#ifndef TESSARIN_PORTAL_HOST
// The portal host of the deployment; builds for a service set it.
#define TESSARIN_PORTAL_HOST "portals.tessarin.invalid"
#endif

// A count with a wait for zero. Each event holds one Pending while it is queued and another while its
// hit is on its way (taken before the first is let go, so the count never touches zero in between).
class GAReporterImpl::Outstanding {
 public:
  class Pending {
   public:
    explicit Pending(std::shared_ptr<Outstanding> owner) : owner_(std::move(owner)) { owner_->change(+1); }
    ~Pending() { owner_->change(-1); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    std::shared_ptr<Outstanding> owner_;
  };

  bool waitForNone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  void change(int by) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = static_cast<std::size_t>(static_cast<long long>(count_) + by);
    if (count_ == 0) changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

GAReporterImpl::GAReporterImpl(const std::string& endpoint) : GAReporterImpl(endpoint, "GAReporterImpl") {}

GAReporterImpl::GAReporterImpl(const std::string& endpoint, const std::string& loggerName)
    : endpoint_(endpoint.empty() ? defaultEndpoint() : endpoint),
      system_(std::make_shared<WindowsConfigChecker>()),
      client_(std::make_shared<rest::http_client>(rest::http_client::context(clientWorkersPerThread, clientPoolSize))),
      tracker_(std::make_shared<HttpRequestTracker>()),
      outstanding_(std::make_shared<Outstanding>()),
      workers_(senderCount),
      log_(logger::get_logger(loggerName)) {}

GAReporterImpl::~GAReporterImpl() { stop(); }

std::string GAReporterImpl::defaultEndpoint() {
  return std::string("https://") + TESSARIN_PORTAL_HOST + "/REST/v3.0/analytics";
}

std::string GAReporterImpl::installAction(std::int32_t code) { return installStatusName(code); }

void GAReporterImpl::reportEvent(const std::string& category, const std::string& action, const std::string& label,
                                 std::int32_t value) {
  Json::Value event(Json::objectValue);
  event["ec"] = category;
  event["ea"] = action;
  event["el"] = label.empty() ? std::string("none") : label;
  if (value != -1) event["ev"] = value;
  report(event);
}

void GAReporterImpl::reportEvent(std::int32_t code, const std::string& text) {
  Json::Value event(Json::objectValue);
  event["ec"] = kInstallEventCategory;
  event["ea"] = installAction(code);
  event["el"] = text;
  report(event);
}

// The styled layout: three-blank indentation and a line feed at the end.
void GAReporterImpl::report(const Json::Value& event) { sendAsync(JsonValueHelper::styledText(withDimensions(event))); }

Json::Value GAReporterImpl::withDimensions(const Json::Value& event) {
  Json::Value dimensions(Json::objectValue);
  for (const char* key : {"cd1", "cd2", "cd3", "cd4"}) dimensions[key] = "TessarinApp";
  dimensions["cd5"] = appVersion();
  Json::Value copy = event;
  copy["cdMap"] = dimensions;
  return copy;
}

std::string GAReporterImpl::appVersion() { return createVersionChecker()->getCurrentVersion(); }

void GAReporterImpl::sendAsync(const std::string& text) {
  // Released with the task, whether it ran or was dropped by a stopped pool.
  auto queued = std::make_shared<Outstanding::Pending>(outstanding_);
  workers_.submit([this, text, queued] { send(text); });
}

void GAReporterImpl::send(const std::string& text) {
  if (log_->is_enabled(logger::trace)) log_->trace("_Sending GA data: ", text);
  try {
    // The client is taken under the lock and asked for a request outside it: with every request of its
    // pool out, post waits for one, and the senders holding them need the lock for their proxy step.
    std::shared_ptr<rest::http_client> client;
    {
      std::lock_guard<std::mutex> guard(lock_);
      client = client_;
    }
    if (!client) throw std::runtime_error("_httpClient is nullptr");
    const std::shared_ptr<rest::http_request> request = client->post(rest::url::fromString(endpoint_));
    // Applies to the next event: this request was made with the client's previous setting.
    refreshProxy();
    request->setRetryPolicy(std::make_shared<rest::no_retry_policy>());

    const std::shared_ptr<rest::http_headers> headers = request->headers();
    headers->set("User-Agent", "Tessarin Desktop App/ (" + system_->getOsVersion() + " / " + system_->getBitness() + ")");
    headers->set("content-type", "application/json");
    if (!text.empty()) {
      headers->set("content-length", std::to_string(text.size()));
      auto* streamed = dynamic_cast<rest::http_stream_request*>(request.get());
      if (!streamed) throw std::logic_error("a POST request without a body writer");
      streamed->setContent([text](std::ostream& out) { out << text; });
    }

    tracker_->add(request);
    // The handler holds no reference to the reporter, only the logger and a weak reference to the
    // tracker: a hit that ends after the reporter has gone touches nothing of it, and the reporter is
    // never destroyed on its client's worker thread. The client's task keeps only the request's method,
    // so the handler keeps the request itself until the hit is answered: without that the tracker's
    // weak reference would expire at once and cancelAll could not interrupt an open hit. The task
    // always calls the handler once (a dropped task with a failure response), which lets the request go.
    std::weak_ptr<HttpRequestTracker> tracker = tracker_;
    std::weak_ptr<rest::http_request> sent = request;
    auto inFlight = std::make_shared<std::shared_ptr<rest::http_request>>(request);
    auto onItsWay = std::make_shared<std::shared_ptr<Outstanding::Pending>>(
        std::make_shared<Outstanding::Pending>(outstanding_));
    std::shared_ptr<logger::logger> log = log_;
    request->sendAsync([log, tracker, sent, inFlight, onItsWay](const std::shared_ptr<rest::http_response>& response) {
      if (log->is_enabled(logger::trace))
        log->trace("Google Analytics response status: ", response ? response->statusCode() : -1, ", message: \"",
                   response ? response->reasonPhrase() : std::string(), "\"");
      if (const auto owner = tracker.lock()) owner->remove(sent);
      inFlight->reset();
      onItsWay->reset();
    });
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::trace)) log_->trace("Google Analytics message failed to send: ", e.what());
  }
}

bool GAReporterImpl::waitForSent(std::chrono::milliseconds limit) { return outstanding_->waitForNone(limit); }

int GAReporterImpl::cancelAll() {
  stop();
  return 0;
}

void GAReporterImpl::stop() {
  const bool finished = tracker_->cancelAll();
  if (log_->is_enabled(logger::trace))
    log_->trace("cancelling all Google Analytics requests is finished with status: ", finished ? 1 : 0);
  // Events already queued are sent first, with the client still in place.
  workers_.stop();
  workers_.join();
  std::shared_ptr<rest::http_client> client;
  {
    std::lock_guard<std::mutex> guard(lock_);
    client.swap(client_);
  }
}
