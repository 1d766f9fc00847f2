#pragma once
// Helpers of the request and client tests: canned answers, a client whose retry waits are recorded
// instead of slept, and a TLS loopback server trusted through a test certificate store.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/HttpClient.h"
#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"
#include "http/RetryPolicy.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ProcessTestRoot.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace fixtures {

inline std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline rest::url parse(const std::string& text) { return rest::url::fromString(text); }

// The retry waits a policy asked for, in milliseconds.
class SleepLog {
 public:
  rest::retry_policy::sleep_function function() {
    return [this](std::uint32_t ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      waits_.push_back(ms);
    };
  }
  std::vector<std::uint32_t> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> waits_;
};

// Every request of the client gets a copy of the master policy, and with it the recording sleep.
inline void recordWaits(rest::http_client& client, SleepLog& log) {
  client.resources().retryPolicy()->setSleep(log.function());
}

// A TLS loopback server whose certificate (for "localhost") chains to the process's test root (the
// trust store is read once per process).
class TrustedTls {
 public:
  ServerTls serverTls() const { return ServerTls{leaf_.certificatePem, leaf_.keyPem, ""}; }

 private:
  TestCertificate leaf_ = makeTestCertificate("localhost", &processTestRoot(), "DNS:localhost");
};

// Responses delivered to an asynchronous callback.
class Deliveries {
 public:
  rest::response_callback callback() {
    return [this](const std::shared_ptr<rest::http_response>& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(response->statusCode());
      reasons_.push_back(response->reasonPhrase());
    };
  }
  std::vector<int> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> reasons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> statuses_;
  std::vector<std::string> reasons_;
};

}  // namespace fixtures
