// The statistics publication of a transfer run end to end: an upload through the transfer library and
// the real engine to the test transfer server, its record posted by the library's own HTTPS client to a
// local TLS stand-in of the statistics service (trusted through WebApiSettings), before the final
// event. The publication's clock and waits are the test's (no real retry delay is waited out); the
// stand-in answers 201 (one request, logged as a failure), 500 seven times (seven requests) or never
// (every attempt times out). A helper that the host installed carries the record instead; without an
// endpoint the run says that publication is off; a cancel ends the retries.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/HttpHelper.h"
#include "sdk/Transfer.h"
#include "sdk/TransferImpl.h"
#include "sdk/TransferLibrary.h"
#include "sdk/WebApiSettings.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/sdk_engine/EngineLibraryTest.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

using std::chrono::milliseconds;
const std::string P = "com.tessarin.interactivetransfer.engine.";

// An upload whose run timing the test sets.
class TimedUpload : public Plx::Upload {
 public:
  void setRunTiming(Plx::RunTiming timing) { impl().setRunTiming(std::move(timing)); }
};

// What a transfer's handlers saw: its transfer log, and how many requests the statistics service had
// received when the final event came.
struct Observed {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::size_t> requestsAtFinalEvent;

  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

class StatisticsOnRealEngine : public EngineLibraryTest {
 protected:
  void SetUp() override {
    ca_ = makeTestCertificate("Tessarin Test CA", nullptr, "", true);
    service_ = makeTestCertificate("localhost", &ca_, "DNS:localhost");
    std::ofstream(folder_.file("anchor.pem")) << ca_.certificatePem;
    options_.root = root_.path();
    server_ = std::make_unique<TransferServer>(options_);
    file_ = folder_.write("stats.txt", "counted and published\n");
  }
  void TearDown() override {
    Plx::setHttpHelper(nullptr);
    Plx::setWebApiSettings({});
  }

  ServerTls tls() const { return {service_.certificatePem, service_.keyPem, ""}; }
  static std::string endpoint(const LoopbackServer& service) {
    return "https://localhost:" + std::to_string(service.port()) + "/v1/stats";
  }

  // A virtual clock that only the publication's waits advance; each attempt may take `attemptLimit`.
  Plx::RunTiming virtualTiming(milliseconds attemptLimit) {
    Plx::RunTiming timing;
    timing.publication.now = [this] { return now_; };
    timing.publication.wait = [this](milliseconds duration) {
      waits_.push_back(duration);
      now_ += duration;
      return true;
    };
    timing.publication.attemptLimit = attemptLimit;
    return timing;
  }

  // Uploads the file with the settings as the host set them; the transfer ends COMPLETED whatever the
  // publication met.
  void upload(const Plx::WebApiSettings& settings, Plx::RunTiming timing, const LoopbackServer* service,
              Observed& observed, const std::function<void(TimedUpload&)>& prepare = nullptr) {
    Plx::setWebApiSettings(settings);  // the transfer takes the endpoint when it is made
    TimedUpload upload;
    upload.setRunTiming(std::move(timing));
    upload.setUser("tester");
    upload.setPassword("secret");
    upload.setCaCertificate(server_->caCertificatePem());
    upload.setProperty(P + "url_list", "cvtcp://localhost:" + std::to_string(server_->port()));
    upload.setProperty(P + "destination_dir", "/in");
    upload.setProperty(P + "jsId", "js-42");
    upload.setMaxRestarts(0);
    upload.setVerboseLogging(true);  // publication failures are verbose lines
    upload.setFiles({file_});
    upload.setLogHandler([&observed](const std::string&, const std::string& line) {
      std::lock_guard<std::mutex> lock(observed.mutex);
      observed.lines.push_back(line);
    });
    upload.addEventHandler([&observed, service](const std::shared_ptr<Plx::TransferEvent>& event) {
      if (event->getEventType() != Plx::POST_TRANSFER_EVENT) return;
      std::lock_guard<std::mutex> lock(observed.mutex);
      observed.requestsAtFinalEvent.push_back(service != nullptr ? service->connectionCount() : 0);
    });
    if (prepare) prepare(upload);
    ASSERT_EQ(upload.start(), 0);
    upload.waitForCompletion();
    EXPECT_EQ(upload.getState(), Plx::COMPLETED);
    const std::vector<std::string> faults = server_->faults();
    EXPECT_TRUE(faults.empty()) << faults.front();
  }

  TempFolder folder_;
  TempFolder root_;
  TransferServerOptions options_;
  std::unique_ptr<TransferServer> server_;
  std::string file_;
  TestCertificate ca_;
  TestCertificate service_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<milliseconds> waits_;
};

TEST_F(StatisticsOnRealEngine, EveryRunPostsItsRecordBeforeTheFinalEvent) {
  const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  const std::string failed = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  const struct {
    const char* name;
    LoopbackServer::Handler service;
    milliseconds attemptLimit;
    std::size_t requests;
    std::string line;  // the verbose line the publication ends with
  } cases[] = {
      {"201", LoopbackServer::answers({created}), milliseconds(20000), 1, "Created"},
      {"500 seven times", LoopbackServer::answers(std::vector<std::string>(7, failed)), milliseconds(20000), 7,
       "Request failed, retry count exhausted "},
      {"never", [](LoopbackConnection& connection) { connection.waitForStop(); }, milliseconds(300), 7,
       "Request failed, retry count exhausted Https start connect error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    LoopbackServer service(c.service, tls());
    Observed observed;
    upload({folder_.file("anchor.pem"), endpoint(service), {}}, virtualTiming(c.attemptLimit), &service, observed);
    service.stop();

    EXPECT_EQ(service.connectionCount(), c.requests);
    EXPECT_EQ(observed.requestsAtFinalEvent, std::vector<std::size_t>{c.requests});
    EXPECT_EQ(waits_.size(), c.requests - 1);  // 1, 2, 4, 8, 8 and 8 s, on the test's clock
    EXPECT_TRUE(observed.logged(c.line)) << c.line;
    EXPECT_FALSE(observed.logged("Statistics publication is off"));

    if (c.attemptLimit < milliseconds(20000)) continue;  // the silent service reads nothing
    const std::string request = service.received(0);
    EXPECT_EQ(request.rfind("POST /v1/stats HTTP/1.1\r\n", 0), 0u) << request;
    if (c.requests == 1) {
      for (const char* member : {"\"direction\":\"UPLOAD\"", "\"protocol\":\"cvtcp\"", "\"transferStatus\":\"SUCCESS\"",
                                 "\"transferId\":\"js-42\"", "\"filesTransferred\":1", "\"version\":\"1.1\""})
        EXPECT_NE(request.find(member), std::string::npos) << member << " in " << request;
    }
  }
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                              milliseconds(8000), milliseconds(8000), milliseconds(8000)}));
}

// A host that installs its own HTTP helper gets the record through it (the client's goes through its
// HTTP module); the library's own HTTPS client sends nothing.
TEST_F(StatisticsOnRealEngine, AnInstalledHostHelperCarriesTheRecord) {
  struct HostHelper : Plx::HttpHelper {
    Plx::HttpResponse get(const Plx::HttpRequest& request) override { return post(request); }
    Plx::HttpResponse post(const Plx::HttpRequest& request) override {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(request);
      Plx::HttpResponse response;
      response.status = 200;
      return response;
    }
    std::mutex mutex;
    std::vector<Plx::HttpRequest> sent;
  } host;
  LoopbackServer service(LoopbackServer::answers({}), tls());
  Plx::setHttpHelper(&host);
  Observed observed;
  upload({folder_.file("anchor.pem"), endpoint(service), {}}, virtualTiming(milliseconds(20000)), &service, observed);
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].url.path, "/v1/stats");
  EXPECT_NE(host.sent[0].body.find("\"transferId\":\"js-42\""), std::string::npos) << host.sent[0].body;
  EXPECT_EQ(service.connectionCount(), 0u);
}

TEST_F(StatisticsOnRealEngine, WithoutAnEndpointEachRunSaysPublicationIsOff) {
  Observed observed;
  upload({folder_.file("anchor.pem"), "", {}}, virtualTiming(milliseconds(20000)), nullptr, observed);
  EXPECT_TRUE(observed.logged("Statistics publication is off: no statistics endpoint is set"));
  EXPECT_EQ(observed.requestsAtFinalEvent.size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

// A cancel that comes while the run publishes (its transfer already COMPLETED) ends the retries: the
// publication's waits are the transfer's own, which a cancel ends.
TEST_F(StatisticsOnRealEngine, ACancelEndsThePublicationsRetries) {
  TimedUpload* running = nullptr;
  LoopbackServer service(
      [&running](LoopbackConnection& connection) {
        if (connection.readRequest().empty()) return;
        running->cancel();
        connection.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      },
      tls());
  Plx::RunTiming timing;
  timing.publication.now = [this] { return now_; };  // the waits stay the transfer's
  Observed observed;
  upload({folder_.file("anchor.pem"), endpoint(service), {}}, timing, &service, observed,
         [&running](TimedUpload& upload) { running = &upload; });
  service.stop();
  EXPECT_EQ(service.connectionCount(), 1u);
  EXPECT_TRUE(observed.logged("Request failed, transfer canceled "));
  EXPECT_EQ(observed.requestsAtFinalEvent, std::vector<std::size_t>{1});
}

}  // namespace
