#pragma once
// The analytics reporter: each event becomes one styled JSON document, posted once (no retry) to the
// configured endpoint by one of five sender threads. Problems end in a trace line.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/TaskPool.h"
#include "http/IGAReporter.h"

class HttpRequestTracker;
class OSConfigInterface;
class ProxyService;

namespace Proxy {
class Proxy;
}
namespace logger {
class logger;
}
namespace rest {
class http_client;
}

class GAReporterImpl : public IGAReporter {
 public:
  // The sender threads and the client's request bound.
  static constexpr unsigned senderCount = 5;
  static constexpr unsigned clientWorkersPerThread = 2;
  static constexpr std::uint32_t clientPoolSize = 4;

  // An empty endpoint stands for defaultEndpoint().
  explicit GAReporterImpl(const std::string& endpoint);
  GAReporterImpl(const std::string& endpoint, const std::string& loggerName);
  // Cancels and stops as cancelAll does.
  ~GAReporterImpl() override;
  GAReporterImpl(const GAReporterImpl&) = delete;
  GAReporterImpl& operator=(const GAReporterImpl&) = delete;

  // "https://" + the portal host of this deployment + "/REST/v3.0/analytics".
  static std::string defaultEndpoint();
  // The action of an install code: "update-start" (0) ... "download-update-external-trigger" (11),
  // "Unknown" for any other code.
  static std::string installAction(std::int32_t code);

  void reportEvent(std::int32_t code, const std::string& text) override;
  void report(const Json::Value& event) override;
  void reportEvent(const std::string& category, const std::string& action, const std::string& label,
                   std::int32_t value) override;
  // Cancels the open requests (waiting up to 30 s for them), sends what is queued, then stops the
  // senders and releases the client. Returns 0.
  int cancelAll() override;
  // Waits until every event reported so far has been answered (or has failed), for at most `limit`;
  // true when none is left. A program that ends after its last report calls this before cancelAll,
  // which would otherwise cancel a hit still on its way.
  bool waitForSent(std::chrono::milliseconds limit);

  // Queues one send of `text`; after cancelAll it is dropped.
  virtual void sendAsync(const std::string& text);
  // The running program's version.
  virtual std::string appVersion();
  // Posts one document; runs on a sender thread. Every failure ends in the trace line
  // "Google Analytics message failed to send: " + the reason.
  virtual void send(const std::string& text);
  // The process's proxy service; throws std::out_of_range when the process has none.
  virtual ProxyService* proxyService();
  // Points the client at `proxy`, or at none for an empty reference.
  virtual void setProxy(const std::shared_ptr<Proxy::Proxy>& proxy);
  // setProxy with the proxy service's current proxy.
  virtual void refreshProxy();

 protected:
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  // The events reported and not yet answered: queued for a sender, or a hit on its way. Shared with
  // the hits' handlers, which may finish after the reporter has gone.
  class Outstanding;

  // A copy of `event` whose "cdMap" holds the custom dimensions.
  Json::Value withDimensions(const Json::Value& event);
  void stop();

  const std::string endpoint_;
  std::shared_ptr<OSConfigInterface> system_;
  std::shared_ptr<rest::http_client> client_;
  std::shared_ptr<HttpRequestTracker> tracker_;
  std::shared_ptr<Outstanding> outstanding_;
  ts::ptl::task_pool<std::function<void()>> workers_;
  std::mutex lock_;
  std::shared_ptr<logger::logger> log_;
};
