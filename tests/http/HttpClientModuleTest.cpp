/*
 * Drives HttpClient against servers on the loopback interface and checks three things: the
 * response the caller gets, the bytes a server received and the lines that were logged. The
 * fixture captures the log, registers a proxy service and builds a module whose retries do not
 * wait; a test then scripts a server's answers, sends through the module and inspects the results.
 * The ServiceContainer is shared state that holds bare addresses, so an object registered there
 * has to outlive the calls that look it up. Tests that need another proxy, context or life-cycle
 * phase register their own service or replace the module. Status -1 marks a result the client made
 * itself, as opposed to a server's answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/JsonConfig.h"
#include "http/GzipText.h"
#include "http/HttpClientModule.h"
#include "http/NoRetryPolicy.h"
#include "http/ProxyService.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/Gunzip.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PollUntil.h"

namespace {

using FixedDetector = FixedProxyDetector;

// The portal address the proxy service probes with.
struct PortalConfig : JsonConfig {
  PortalConfig() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return "portal.example.test"; }
};

// Every byte a server received, on all its connections.
std::string allReceived(const LoopbackServer& server) {
  // The bytes are joined in connection order, so a test can cut out a request by searching for its
  // path, whether the client reused a connection or opened a new one.
  std::string all;
  for (std::size_t i = 0; i < server.connectionCount(); ++i) all += server.received(i);
  return all;
}

// Members are built in declaration order and destroyed in reverse: the capture exists before the
// module and outlives it, and so does the proxy service, whose address the container holds.
class HttpModule : public ::testing::Test {
 protected:
  // The module member is already built when this body runs, so the proxy service is registered
  // after it. That works because a call looks the service up when it is made, not when the module
  // is constructed.
  HttpModule() : proxyService(std::make_shared<FixedDetector>()) {
    // Several tests look for info lines, which a higher level would filter out before they could
    // be captured.
    logger::get_logger("HttpClient")->set_level(logger::trace);
    ServiceContainer::registerInstance<ProxyService>(&proxyService);
  }
  ~HttpModule() override {
    // The module is shut down before the container is emptied, so a call still ending does not
    // lose its services, and the container is emptied before the members it points to are
    // destroyed. Some tests have already called stop or cleanup themselves, so both must accept a
    // second call.
    module->stop();
    module->cleanup();
    ServiceContainer::clear();
  }

  static rest::http_client::context quickContext() {
    rest::http_client::context context(2, 10);
    context.retryPolicy()->setSleep([](std::uint32_t) {});  // retries without waiting
    return context;
  }

  // The default call type is what puts the words "VALIDATE TOKEN" into the log lines that many
  // tests look for; changing it would break those searches.
  RestRequest request(const std::string& url, Json::Value json = Json::Value(), std::int32_t type = VALIDATE_TOKEN) {
    RestRequest info;
    info.url = url;
    info.json = std::move(json);
    info.callType = type;
    return info;
  }

  // Turns an asynchronous call into a blocking one by letting the callback fulfil a promise. A
  // second run of the callback would make set_value throw, so this also relies on the callback
  // running once.
  std::shared_ptr<RestResponse> waitAsync(bool post, const RestRequest& info) {
    std::promise<std::shared_ptr<RestResponse>> done;
    auto callback = [&done](std::shared_ptr<RestResponse> result) { done.set_value(std::move(result)); };
    post ? module->postAsync(info, callback) : module->getAsync(info, callback);
    // Taking the future after the call is fine even if the callback has already run, as it does on
    // a stopped module: the promise's shared state keeps the value until it is fetched.
    auto future = done.get_future();
    // A callback that does not arrive within 20 seconds gives null, so the test fails instead of
    // hanging.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return nullptr;
    return future.get();
  }

  // Counts lines, not occurrences: a line that contains the part twice adds one, since each
  // comparison adds 0 or 1.
  std::size_t linesContaining(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& line : capture.lines()) count += line.find(part) != std::string::npos;
    return count;
  }

  LineCapture capture;
  ProxyService proxyService;
  // Held by pointer so that a test can put in a fresh module or one with another context, as stop
  // and cleanup change the module for the rest of its life.
  std::unique_ptr<HttpClient> module = std::make_unique<HttpClient>(quickContext());
};

// The text of a refusal is an opening that names the kind of call, followed by a common cause.
// Nothing listens for these calls; the refusal has to come from the module before any connection
// is tried.
TEST_F(HttpModule, AfterStopEveryCallAnswersAtOnceWithTheStoppingText) {
  module->stop();
  const std::string tail = ": App is stopping. Will not send requests";
  const auto info = request("http://127.0.0.1:1/x");
  EXPECT_EQ(module->get(info)->getBody(), "sending Get message failed" + tail);
  EXPECT_EQ(module->post(info)->getBody(), "sending Post message failed" + tail);
  EXPECT_EQ(module->put(info)->getBody(), "sending Put message failed" + tail);
  auto deleted = module->del(info);
  EXPECT_EQ(deleted->getStatusCode(), -1);
  EXPECT_EQ(deleted->getBody(), "sending Delete message failed" + tail);

  std::shared_ptr<RestResponse> got, posted;
  module->getAsync(info, [&](std::shared_ptr<RestResponse> r) { got = r; });
  module->postAsync(info, [&](std::shared_ptr<RestResponse> r) { posted = r; });
  ASSERT_TRUE(got && posted);  // called before returning, on this thread
  EXPECT_EQ(got->getStatusCode(), -1);
  EXPECT_EQ(got->getBody(), "sending async Get message failed" + tail);
  EXPECT_EQ(posted->getBody(), "sending async Post message failed" + tail);

  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  // The postAsync call came last, so its two lines end the capture: first the sending line, then
  // the refusal. The sending line is written even though the call is then refused.
  EXPECT_NE(lines[lines.size() - 2].find("Sending VALIDATE TOKEN REST call with URL: http://127.0.0.1:1/x, (no proxy)"),
            std::string::npos);
  EXPECT_NE(lines.back().find("sending async Post message failed" + tail), std::string::npos);
}

// A call refused because the application is stopping (after stop, or after cleanup released the
// client) is the normal end of a call at shutdown: an info line, no error, and isStopping tells the
// caller so. A call that fails while the module runs keeps its error line.
TEST_F(HttpModule, ACallRefusedAtShutdownIsNoFaultWhileAFailureWhileRunningStaysAnError) {
  const std::string stopping = "App is stopping. Will not send requests";
  const std::string released = "_httpClient is nullptr because App is shutting down";
  // Each row pairs a life-cycle phase with a URL. The row with a bad URL on a stopped module
  // expects the stopping text, not "no protocol specified", so the stop takes precedence over a
  // fault in the URL and the line stays at info level.
  const struct {
    const char* name;
    int phase;  // 0 running, 1 after stop, 2 after cleanup only
    const char* url;
    std::string cause;
    logger::level level;
  } cases[] = {
      {"running, a URL without scheme", 0, "127.0.0.1/no-scheme", "no protocol specified", logger::error},
      {"stopped", 1, "http://127.0.0.1:1/x", stopping, logger::info},
      {"stopped, a URL without scheme", 1, "127.0.0.1/no-scheme", stopping, logger::info},
      {"released by cleanup", 2, "http://127.0.0.1:1/x", released, logger::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new module per row keeps the phase reached in one row from leaking into the next.
    module = std::make_unique<HttpClient>(quickContext());
    if (c.phase == 1) module->stop();
    if (c.phase == 2) module->cleanup();
    // The flag reports stop alone: after cleanup without stop it is still false, although calls
    // are refused then too.
    EXPECT_EQ(module->isStopping(), c.phase == 1);
    const auto info = request(c.url);
    const std::vector<std::pair<std::string, std::function<std::shared_ptr<RestResponse>()>>> calls = {
        {"sending Get message failed", [&] { return module->get(info); }},
        {"sending Post message failed", [&] { return module->post(info); }},
        {"sending Put message failed", [&] { return module->put(info); }},
        {"sending Delete message failed", [&] { return module->del(info); }},
        {"sending async Get message failed",
         [&] {
           // Reading the result straight after the call works only because these failures are
           // delivered before getAsync returns, in the running row as well. A callback that came
           // later would leave the pointer null and fail the assertion below.
           std::shared_ptr<RestResponse> got;
           module->getAsync(info, [&](std::shared_ptr<RestResponse> r) { got = r; });
           return got;
         }},
        {"sending async Post message failed",
         [&] {
           std::shared_ptr<RestResponse> got;
           module->postAsync(info, [&](std::shared_ptr<RestResponse> r) { got = r; });
           return got;
         }},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(call.first);
      // Clearing before each call makes the counts below belong to that call alone.
      capture.clear();
      const auto result = call.second();
      ASSERT_TRUE(result);
      EXPECT_EQ(result->getStatusCode(), -1);
      const std::string text = call.first + ": " + c.cause;
      EXPECT_EQ(result->getBody(), text);
      const auto lines = capture.lines();
      const auto levels = capture.levels();
      std::size_t found = 0, faults = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Compares the end of the line, since the logger may put a prefix before the message. The
        // length is tested first because the subtraction is unsigned and would wrap around for a
        // line shorter than the text.
        if (lines[i].size() >= text.size() && lines[i].compare(lines[i].size() - text.size(), text.size(), text) == 0) {
          ++found;
          EXPECT_EQ(levels[i], c.level) << lines[i];
        }
        faults += levels[i] == logger::warning || levels[i] == logger::error;
      }
      // Exactly one line carries the text. In the running row that line is at error level and the
      // fault count is also 1, so it is the only warning or error; in the shutdown rows the count
      // must be 0.
      EXPECT_EQ(found, 1u);
      EXPECT_EQ(faults, c.level == logger::error ? 1u : 0u);
    }
  }
}

TEST_F(HttpModule, FailuresBeforeSendingAreResultsNotErrors) {
  auto result = module->post(request("127.0.0.1/no-scheme"));
  EXPECT_EQ(result->getStatusCode(), -1);
  EXPECT_EQ(result->getBody(), "sending Post message failed: no protocol specified");

  module->cleanup();
  EXPECT_EQ(module->get(request("http://127.0.0.1:1/"))->getBody(),
            "sending Get message failed: _httpClient is nullptr because App is shutting down");

  // The client has already been released here, yet the call throws instead of returning the
  // nullptr text. The proxy service is therefore looked up before the client is checked, and a
  // missing service is the one failure in this test that reaches the caller as an exception.
  ServiceContainer::unregister<ProxyService>();
  EXPECT_THROW(module->get(request("http://127.0.0.1:1/")), std::out_of_range);
}

TEST_F(HttpModule, HeadersFromHeadAndForcedValues) {
  LoopbackServer server(LoopbackServer::answers({httpAnswer(200, "ok"), httpAnswer(200, "ok")}));
  Json::Value json;
  json["head"]["Authorization"] = "Parcelon authToken=abc";
  json["head"]["User-Agent"] = "Tessarin Desktop App/1.0.0";
  // This value must not survive: the request is expected to carry "application/json" instead.
  // Authorization and User-Agent are passed on as given, and a header outside the known names is
  // left out.
  json["head"]["Accept"] = "text/html";
  json["head"]["X-Other"] = "dropped";
  auto result = module->get(request(server.url("/with-head"), json));
  EXPECT_EQ(result->getStatusCode(), 200);
  EXPECT_EQ(result->getBody(), "ok");
  EXPECT_EQ(result->getHeaders().at("content-length"), "2");

  Json::Value noHead;
  noHead["body"]["a"] = 1;
  module->get(request(server.url("/no-head"), noHead));

  ASSERT_TRUE(pollUntil([&] { return allReceived(server).find("/no-head") != std::string::npos; }));
  const std::string wire = allReceived(server);
  // The cut falls inside the second request line: the first part ends with "GET " and the second
  // begins with "/no-head". This needs the requests to appear in the order they were sent.
  const std::string first = wire.substr(0, wire.find("/no-head"));
  const std::string second = wire.substr(first.size());
  // The search is case-sensitive, so it also fixes the lower-case spelling of the header names on
  // the wire, however they were written in the JSON.
  for (const char* line : {"authorization: Parcelon authToken=abc\r\n", "user-agent: Tessarin Desktop App/1.0.0\r\n",
                           "accept: application/json\r\n", "content-type: application/json\r\n",
                           "cache-control: no-cache\r\n"})
    EXPECT_NE(first.find(line), std::string::npos) << line;
  EXPECT_EQ(first.find("x-other"), std::string::npos);
  for (const char* name : {"content-type", "cache-control", "authorization", "content-length"})
    EXPECT_EQ(second.find(name), std::string::npos) << name;  // no head; a GET sends no body
}

struct BodyCase {
  const char* name;
  Json::Value body;
  bool compress;
};

TEST_F(HttpModule, JsonBodiesPlainAndCompressed) {
  Json::Value one;
  one["a"] = 1;
  LoopbackServer server(LoopbackServer::answers({httpAnswer(200, ""), httpAnswer(200, ""), httpAnswer(200, "")}));
  Json::Value json;
  json["head"]["Accept"] = "application/json";

  json["body"] = one;
  module->post(request(server.url("/plain"), json));
  // The same JSON body as before is sent again, now compressed, so that both transfers must yield
  // the same text in the end.
  auto gzipped = request(server.url("/gzip"), json, TRANSFER_MANIFEST);
  gzipped.compress = true;
  module->put(gzipped);
  // An object without members counts as no body. Even with compression asked for, nothing is
  // compressed and neither a length nor an encoding header is sent.
  json["body"] = Json::Value(Json::objectValue);
  auto empty = request(server.url("/empty"), json, TRANSFER_MANIFEST);
  empty.compress = true;
  // The request before this one did log a compression line, which would otherwise be counted here.
  capture.clear();
  module->post(empty);
  EXPECT_EQ(linesContaining("Compressed manifest"), 0u);

  std::string wire = allReceived(server);
  auto plainStart = wire.find("POST /plain");
  auto gzipStart = wire.find("PUT /gzip");
  auto emptyStart = wire.find("POST /empty");
  ASSERT_NE(plainStart, std::string::npos);
  ASSERT_NE(gzipStart, std::string::npos);
  ASSERT_NE(emptyStart, std::string::npos);
  // Each slice runs from one request line to the next, so the three requests must lie in sending
  // order; otherwise the unsigned difference would wrap and a slice would swallow its neighbours.
  std::string plain = wire.substr(plainStart, gzipStart - plainStart);
  std::string gzip = wire.substr(gzipStart, emptyStart - gzipStart);
  std::string none = wire.substr(emptyStart);

  // The serialised body is the seven characters {"a":1} plus a closing newline, which makes 8.
  EXPECT_NE(plain.find("content-length: 8\r\n"), std::string::npos);
  EXPECT_EQ(requestBody(plain), "{\"a\":1}\n");

  EXPECT_NE(gzip.find("content-encoding: gzip\r\n"), std::string::npos);
  std::string compressed = requestBody(gzip);
  // Ten bytes is the size of the fixed gzip header, which starts with 1F 8B and holds the
  // modification time in bytes 4 to 7. With that time at zero, the time of sending leaves no trace
  // in the output.
  ASSERT_GE(compressed.size(), 10u);
  EXPECT_EQ(compressed.substr(0, 2), "\x1F\x8B");
  EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0'));  // modification time 0
  // The declared length must be that of the compressed bytes; the original 8 would make the server
  // read the wrong amount.
  EXPECT_NE(gzip.find("content-length: " + std::to_string(compressed.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(gunzip(compressed), "{\"a\":1}\n");

  for (const char* name : {"content-length", "content-encoding"}) EXPECT_EQ(none.find(name), std::string::npos) << name;
  EXPECT_EQ(requestBody(none), "");
}

TEST_F(HttpModule, CompressionInfoLineNamesBothLengths) {
  LoopbackServer server(LoopbackServer::answers({httpAnswer(200, "")}));
  Json::Value json;
  json["body"]["a"] = 1;
  auto info = request(server.url("/m"), json, TRANSFER_MANIFEST);
  info.compress = true;
  module->post(info);
  // The expected length comes from the compressor itself, so the test does not depend on how many
  // bytes a particular compression library produces.
  const std::string compressedLength = std::to_string(rest::gzipText("{\"a\":1}\n").size());
  EXPECT_TRUE(capture.hasLineEndingWith("Compressed manifest. Original length: 8, Compressed length: " + compressedLength));
}

TEST_F(HttpModule, RetriesFollowThePolicy) {
  {  // 404: final at once, logged as a failure with the body
    LoopbackServer server(LoopbackServer::answers({httpAnswer(404, "no such thing")}));
    auto result = waitAsync(false, request(server.url("/missing")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getStatusCode(), 404);
    // One connection means one attempt: a 404 is not retried.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(capture.hasLineContaining("VALIDATE TOKEN REST call failed (404) for URL: " + server.url("/missing") +
                                          " with error: \"no such thing\""));
  }
  {  // 503: three attempts, the third answer reaches the callback, one failure line
    // The 404 above logged a failure line too, which would spoil the count of one below. That
    // count shows that the attempts in between are not reported as failed calls.
    capture.clear();
    LoopbackServer server(LoopbackServer::answers(
        {httpAnswer(503, "first"), httpAnswer(503, "second"), httpAnswer(503, "third")}));
    auto result = waitAsync(true, request(server.url("/busy")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getStatusCode(), 503);
    EXPECT_EQ(result->getBody(), "third");
    EXPECT_EQ(linesContaining("REST call failed"), 1u);
  }
  {  // a custom policy with one attempt left delivers the first answer, whatever it is
    // The second scripted answer is a trap: if the call were retried despite its own policy, the
    // body would be "never" and the status 200.
    LoopbackServer server(LoopbackServer::answers({httpAnswer(503, "only"), httpAnswer(200, "never")}));
    auto info = request(server.url("/once"));
    info.retryPolicy = std::make_shared<rest::no_retry_policy>();
    auto result = waitAsync(false, info);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getBody(), "only");
    EXPECT_TRUE(capture.hasLineContaining("set custom retry policy for request: "));
  }
  {  // synchronous: the default policy's three attempts on this thread
    // Two answers of 500 use up the first two attempts and the third succeeds, so the caller sees
    // only the 200 and its body "c".
    LoopbackServer server(LoopbackServer::answers(
        {httpAnswer(500, "a"), httpAnswer(500, "b"), httpAnswer(200, "c")}));
    auto result = module->get(request(server.url("/sync")));
    EXPECT_EQ(result->getStatusCode(), 200);
    EXPECT_EQ(result->getBody(), "c");
    EXPECT_TRUE(capture.hasLineEndingWith("VALIDATE TOKEN REST call succeeded with 200"));
  }
}

TEST_F(HttpModule, UnknownCallTypeAndMissingCallback) {
  LoopbackServer server(LoopbackServer::answers({httpAnswer(200, "")}));
  // The number 99 stands for a call type without a name, which the log must still be able to
  // describe; the null callback must be reported, not called.
  module->getAsync(request(server.url("/"), Json::Value(), 99), nullptr);
  // Only this line is waited for. The two checks after it do not poll, so they rely on the sending
  // and success lines having been logged earlier than the one about the callback.
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineEndingWith("no async callback specified"); }));
  EXPECT_TRUE(capture.hasLineContaining("Sending UNKNOWN REST CALL TYPE REST call with URL: "));
  EXPECT_TRUE(capture.hasLineEndingWith("UNKNOWN REST CALL TYPE REST call succeeded with 200"));
}

TEST_F(HttpModule, ThrowingCallbackIsLoggedAndCalledOnce) {
  LoopbackServer server(LoopbackServer::answers({httpAnswer(200, "")}));
  std::atomic<int> calls{0};
  module->getAsync(request(server.url("/")), [&](std::shared_ptr<RestResponse>) {
    ++calls;
    throw std::runtime_error("callback broke");
  });
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("REST call callback failed: callback broke"); }));
  // Joining the worker before reading the counter makes the number final. It would be 2 if the
  // exception were treated as a failed call and reported through the same callback again.
  module->stop();
  module->cleanup();  // the worker survived and is joined
  EXPECT_EQ(calls, 1);

  module = std::make_unique<HttpClient>(quickContext());
  module->stop();
  // On a stopped module the callback runs on this thread, so the exception must not escape from
  // getAsync. An int carries no message, so here the line ends after "failed", where the one above
  // went on with the exception's text.
  module->getAsync(request("http://127.0.0.1:1/"), [](std::shared_ptr<RestResponse>) { throw 42; });
  EXPECT_TRUE(capture.hasLineEndingWith("REST call callback failed"));
}

TEST_F(HttpModule, SecretsNeverReachTheLog) {
  LoopbackServer server(LoopbackServer::answers({httpAnswer(401, "{\"error\":\"bad\",\"accessToken\":\"zzz\"}")}));
  Json::Value json;
  json["head"]["Authorization"] = "Parcelon authToken=headsecret";
  json["body"]["token"] = "bodysecret";
  auto result = module->post(request(server.url("/x?token=abc&user=me&apiKey=k1"), json));
  EXPECT_EQ(result->getStatusCode(), 401);
  EXPECT_EQ(result->getBody(), "{\"error\":\"bad\",\"accessToken\":\"zzz\"}");  // the caller gets it all
  // Only the values of token and apiKey are masked; the names, the order and the harmless user
  // parameter stay readable.
  EXPECT_TRUE(capture.hasLineContaining("/x?token=******&user=me&apiKey=******, (no proxy)"));
  // The server sent "error" before "accessToken", but the log shows them in alphabetical order:
  // the body is parsed, masked and written out anew, not edited as text.
  EXPECT_TRUE(capture.hasLineContaining("with error: \"{\"accessToken\":\"******\",\"error\":\"bad\"}\""));
  // These are plain substring searches over all captured lines, so a value chosen here must not
  // occur by chance in an ordinary log message.
  for (const char* secret : {"abc", "k1", "zzz", "headsecret", "bodysecret"})
    EXPECT_FALSE(capture.hasLineContaining(secret)) << secret;
}

TEST_F(HttpModule, CallsGoThroughTheDetectedProxy) {
  LoopbackServer proxy(LoopbackServer::answers({httpAnswer(200, "via")}));
  ProxyService service(std::make_shared<FixedDetector>("127.0.0.1:" + std::to_string(proxy.port())));
  // Takes the place of the fixture's service, so the next call finds this one.
  ServiceContainer::registerInstance<ProxyService>(&service);
  struct Config : JsonConfig {
    Config() : JsonConfig(fileops::FilePath()) {}
    std::string getRestServer() const override { return "portal.example.test"; }
  } config;
  // The config has to be registered before initialize, because the service needs the portal
  // address from it to probe for a proxy.
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  service.initialize();

  // The .test domain is reserved and does not resolve, so the body "via" can only have come
  // through the proxy.
  auto result = module->get(request("http://target.example.test/path"));
  EXPECT_EQ(result->getBody(), "via");
  ASSERT_TRUE(proxy.waitForConnections(1));
  // A request to a proxy names the whole URL in its first line, not just the path, and the default
  // port 80 is written out.
  EXPECT_NE(proxy.received(0).find("GET http://target.example.test:80/path HTTP/1.1"), std::string::npos)
      << proxy.received(0);
  EXPECT_TRUE(capture.hasLineContaining("via proxy: http://127.0.0.1:" + std::to_string(proxy.port())));
}

TEST_F(HttpModule, StopCancelsASynchronousCallInProgress) {
  // The handler never answers, so without the cancel the call could not end with a result from the
  // server.
  LoopbackServer server([](LoopbackConnection& connection) { connection.waitForStop(); });
  std::future<std::shared_ptr<RestResponse>> call =
      std::async(std::launch::async, [&] { return module->get(request(server.url("/slow"))); });
  // Waits for both sides: the server has the connection and the tracker knows the call. Stopping
  // earlier could refuse the call before it began, which is a different path.
  ASSERT_TRUE(pollUntil([&] { return server.connectionCount() == 1 && module->tracker()->size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  module->stop();
  auto result = call.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result->getStatusCode(), -1);
  EXPECT_EQ(server.connectionCount(), 1u);  // no further attempt
  EXPECT_EQ(module->tracker()->size(), 0u);
}

// stop() also ends the calls still queued on the task pool: each callback runs once, with the
// cancelled result, and stop returns long before the queue would have been worked off.
TEST_F(HttpModule, StopEndsRunningAndQueuedAsynchronousCalls) {
  // The module's client alone holds the task pool, so that cleanup joins its worker.
  module = std::make_unique<HttpClient>([] {
    rest::http_client::context context(1, 10, 1);  // one worker: one call runs, the others wait
    context.setReadTimeout(std::chrono::seconds(1));
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    return context;
  }());
  // Reads whatever arrives and never answers, until the client closes the connection; the running
  // call thus stays in its read.
  LoopbackServer server([](LoopbackConnection& connection) {
    while (connection.readSome()) {
    }
  });
  constexpr int calls = 10;
  std::mutex mutex;
  std::vector<int> callbacks(calls, 0);
  std::vector<std::string> bodies(calls);
  for (int i = 0; i < calls; ++i)
    module->getAsync(request(server.url("/silent")), [&, i](std::shared_ptr<RestResponse> result) {
      // Callbacks may run on the worker or on the thread that calls stop, so the two vectors are
      // shared between threads.
      std::lock_guard<std::mutex> lock(mutex);
      ++callbacks[i];
      bodies[i] = result->getBody();
      EXPECT_EQ(result->getStatusCode(), -1);
    });
  // One connection shows that the first call occupies the only worker, which leaves the other nine
  // in the queue when stop is called.
  ASSERT_TRUE(server.waitForConnections(1));

  // Worked off one after the other, ten calls with a read time-out of one second would take at
  // least ten seconds, far beyond the bound of two.
  const auto start = std::chrono::steady_clock::now();
  module->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // one read time-out + 1 s
  EXPECT_EQ(module->tracker()->size(), 0u);
  // The callbacks refer to local variables, so the worker is joined before the results are read
  // and before those variables go out of scope.
  module->cleanup();
  std::lock_guard<std::mutex> lock(mutex);
  // Comparing the whole vector catches a lost callback (0) as well as a repeated one (2).
  EXPECT_EQ(callbacks, std::vector<int>(calls, 1));
  // The queued calls are answered "Request Cancelled"; so is the running one when the cancel finds it
  // before it reads, else its broken-off connect or read is its answer.
  EXPECT_GE(std::count(bodies.begin(), bodies.end(), "Request Cancelled"), calls - 1);
  for (const std::string& body : bodies)
    EXPECT_TRUE(body == "Request Cancelled" || body.rfind("Network error: ", 0) == 0 ||
                body.rfind("Connection failed: ", 0) == 0)
        << body;
  EXPECT_EQ(server.connectionCount(), 1u);  // the queued calls never connected
}

// A body cut off by the server is a failure through the module too, never a shorter success.
TEST_F(HttpModule, CutOffBodyIsAFailedCall) {
  LoopbackServer server([](LoopbackConnection& connection) {
    if (!connection.readRequest().empty()) connection.send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"partial\":");
  });
  // The server declares 20 bytes but sends only {"partial": which is 11 characters, and then the
  // handler ends.
  const std::string cut =
      "Network error: response body cut short: 11 of 20 bytes received, the server closed the connection";
  auto result = module->get(request(server.url("/cut")));
  EXPECT_EQ(result->getStatusCode(), -1);
  EXPECT_EQ(result->getBody(), cut);
  // A cut-off body is retried like other network errors: three attempts make three connections,
  // and the asynchronous call below brings the total to six. The failure is still logged once per
  // call, hence two lines at the end.
  EXPECT_EQ(server.connectionCount(), 3u);

  auto async = waitAsync(false, request(server.url("/cut")));
  ASSERT_TRUE(async);
  EXPECT_EQ(async->getStatusCode(), -1);
  EXPECT_EQ(async->getBody(), cut);
  EXPECT_EQ(server.connectionCount(), 6u);
  EXPECT_EQ(linesContaining("REST call failed (-1)"), 2u);
}

// A call's body limit: an answer whose declared length is beyond it fails the call at once, without
// waiting for a body that never comes (the server holds the connection open); one within it arrives
// whole, also for an error status, which the retry path reads into memory first.
TEST_F(HttpModule, BodyLimitFailsALongerAnswerBeforeItsBody) {
  // The handler serves one request per connection and chooses its answer by path. The space after
  // the path in each comparison makes it match the complete path and not just its beginning.
  LoopbackServer server([](LoopbackConnection& connection) {
    const std::string head = connection.readRequest();
    if (head.find("GET /long ") == 0) {
      // Declares 2147483648 bytes, one more than a signed 32-bit number can hold, but sends four.
      // The refusal must therefore rest on the declared length, handled in a wider type.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n0123");
      connection.waitForStop();
    } else if (head.find("GET /error ") == 0) {
      connection.send(httpAnswer(503, std::string(2000, 'e'), "Connection: close\r\n"));
    } else if (!head.empty()) {
      connection.send(httpAnswer(200, std::string(1000, 'b'), "Connection: close\r\n"));
    }
  });
  auto limited = [&](const std::string& path) {
    RestRequest info = request(server.url(path));
    info.retryPolicy = std::make_shared<rest::no_retry_policy>();
    // The limit is inclusive: the body of exactly 1000 bytes arrives whole, while the 2000 bytes
    // of the 503 answer exceed it.
    info.maxBodyBytes = 1000;
    return info;
  };
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "getAsync" : "get");
    auto refused = async ? waitAsync(false, limited("/long")) : module->get(limited("/long"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getStatusCode(), -1);
    EXPECT_NE(refused->body().find("response body longer than the limit of 1000 bytes"), std::string::npos)
        << refused->body();
    auto error = async ? waitAsync(false, limited("/error")) : module->get(limited("/error"));
    // The limit outweighs the server's status: the caller sees -1, not 503, when the error's body
    // is too long.
    EXPECT_EQ(error->getStatusCode(), -1);
    auto fits = async ? waitAsync(false, limited("/fits")) : module->get(limited("/fits"));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->getStatusCode(), 200);
    EXPECT_EQ(fits->body(), std::string(1000, 'b'));
  }
}

// Proxy settings that name no usable proxy: each call returns -1 naming the setting (credentials
// masked), logged once, without an exception and without dialling anything.
TEST_F(HttpModule, UnusableProxySettingsFailTheCall) {
  // This server is the target, not a proxy. Falling back to a direct connection would return
  // "direct" and raise its connection count, which must stay 0.
  LoopbackServer target(LoopbackServer::answers({httpAnswer(200, "direct")}));
  struct Row {
    std::string setting;
    std::string text;
  };
  const std::string port = "the port is not a number from 1 to 65535";
  const std::vector<Row> rows = {
      {"proxy.corp:", "invalid proxy setting \"http://proxy.corp:\": " + port},
      {"[::1]:3128", "invalid proxy setting \"http://[::1]:3128\": IPv6 proxy addresses are not supported"},
      // Read as a 16-bit number this port would be the target's own.
      {"127.0.0.1:" + std::to_string(65536 + target.port()),
       "invalid proxy setting \"http://127.0.0.1:" + std::to_string(65536 + target.port()) + "\": " + port},
      {"127.0.0.1:80x", "invalid proxy setting \"http://127.0.0.1:80x\": " + port},
      {"user:s3cr3t@[::1]:3128",
       "invalid proxy setting \"http://******@[::1]:3128\": IPv6 proxy addresses are not supported"},
  };
  PortalConfig config;
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  for (const Row& row : rows) {
    // The two calls below must account for exactly two lines with the row's text, so lines from
    // earlier rows have to go.
    capture.clear();
    ProxyService service(std::make_shared<FixedDetector>(row.setting));
    ServiceContainer::registerInstance<ProxyService>(&service);
    service.initialize();
    std::shared_ptr<RestResponse> result;
    EXPECT_NO_THROW(result = module->get(request(target.url("/via"))));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getStatusCode(), -1);
    EXPECT_EQ(result->getBody(), "sending Get message failed: " + row.text);
    auto async = waitAsync(false, request(target.url("/via")));
    ASSERT_TRUE(async);
    EXPECT_EQ(async->getBody(), "sending async Get message failed: " + row.text);
    EXPECT_EQ(linesContaining(row.text), 2u) << row.setting;  // once per call
    EXPECT_FALSE(capture.hasLineContaining("s3cr3t"));
    // The service of this row dies at the end of the loop body, so the fixture's own, which lives
    // longer, is put back first.
    ServiceContainer::registerInstance<ProxyService>(&proxyService);
  }
  EXPECT_EQ(target.connectionCount(), 0u);
}

// Credentials in a proxy setting are passed over, as the detector's record does: the call goes to the
// proxy's host and port, and the password reaches neither the proxy nor the log.
TEST_F(HttpModule, CredentialsInAProxySettingArePassedOver) {
  LoopbackServer proxy(LoopbackServer::answers({httpAnswer(200, "via")}));
  ProxyService service(std::make_shared<FixedDetector>("user:s3cr3t@127.0.0.1:" + std::to_string(proxy.port())));
  ServiceContainer::registerInstance<ProxyService>(&service);
  PortalConfig config;
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  service.initialize();
  auto result = module->get(request("http://target.example.test/path"));
  EXPECT_EQ(result->getStatusCode(), 200);
  EXPECT_EQ(result->getBody(), "via");
  ASSERT_TRUE(proxy.waitForConnections(1));
  EXPECT_NE(proxy.received(0).find("GET http://target.example.test:80/path HTTP/1.1"), std::string::npos);
  EXPECT_EQ(proxy.received(0).find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(capture.hasLineContaining("s3cr3t"));
  // Restores the fixture's service while the local one still exists, because the fixture's
  // destructor goes on to stop and clean up the module afterwards.
  ServiceContainer::registerInstance<ProxyService>(&proxyService);
}

}  // namespace

// A call that streams its body: a success goes to the receiver in pieces and is not kept; an error's
// body is kept only up to RestResponse::errorBodyBytes, however long the server makes it.
TEST_F(HttpModule, AStreamedCallKeepsOnlyTheStartOfAnErrorBody) {
  // Three full pieces and five bytes more, so the body cannot be delivered in fewer than four
  // pieces.
  const std::string large(3 * RestResponse::receiverPieceBytes + 5, 'x');
  // Answers by path rather than from a fixed list, so a repeated attempt gets the same answer as
  // the first.
  LoopbackServer server([&](LoopbackConnection& connection) {
    const std::string head = connection.readRequest();
    if (head.find("GET /error ") == 0)
      connection.send(httpAnswer(503, "E" + large, "Connection: close\r\n"));
    else if (!head.empty())
      connection.send(httpAnswer(200, large, "Connection: close\r\n"));
  });
  std::size_t received = 0, pieces = 0;
  RestRequest info = request(server.url("/error"));
  info.bodyReceiver = [&](const char*, std::size_t size) {
    received += size;
    ++pieces;
    return size <= RestResponse::receiverPieceBytes;
  };
  auto error = module->get(info);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->getStatusCode(), 503);
  // The leading "E" occurs only once, so the comparison proves that the start of the body was kept
  // and not its end.
  EXPECT_EQ(error->body(), ("E" + large).substr(0, RestResponse::errorBodyBytes));
  // An error's body bypasses the receiver entirely, so a caller writing to a file does not get an
  // error page in it.
  EXPECT_EQ(received, 0u);

  // The same request and counters are reused. They are still at zero after the error, so the sums
  // below count the successful body alone.
  info.url = server.url("/file");
  auto file = module->get(info);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->getStatusCode(), 200);
  EXPECT_TRUE(file->body().empty());
  EXPECT_EQ(received, large.size());
  EXPECT_GE(pieces, 4u);
}
