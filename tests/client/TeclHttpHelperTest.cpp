/*
 * Checks the adapter that lets the transfer SDK send its HTTP calls through the client's own HTTP
 * module. A request in the SDK's type goes through the helper and the module to a loopback server;
 * the tests compare the raw text received there, and the SDK response or exception that comes
 * back. The proxy service and the module must be registered before the helper is used. The last
 * test needs no server: it looks only at the call record built from a request.
 */
#include "client/TeclHttpHelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "http/RestResponse.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/LoopbackServer.h"

using client::TeclHttpHelper;

namespace {

// The SDK's helper over a real HTTP module and a loopback server.
class SdkHttpHelper : public ::testing::Test {
 protected:
  SdkHttpHelper() : proxyService(std::make_shared<FixedProxyDetector>()) {
    ServiceContainer::registerInstance<ProxyService>(&proxyService);
    rest::http_client::context context(2, 4);
    // Replaces the pause between attempts with nothing, so a retry would cost the tests no time.
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    module = std::make_unique<HttpClient>(context);
    ServiceContainer::registerInstance<IHttpClientAdapter>(module.get());
  }
  // The module is stopped and cleaned up while the container still has its services. The container
  // is then cleared before the members go, so it keeps no pointer to a destroyed module.
  ~SdkHttpHelper() override {
    module->stop();
    module->cleanup();
    ServiceContainer::clear();
  }

  // The port is known only from the running server. Url::parse works on the Url it is given, so
  // the text must be set first.
  Plx::HttpRequest requestTo(const LoopbackServer& server, const std::string& path = "/api/stats") {
    Plx::HttpRequest request;
    request.url.text = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    Plx::Url::parse(request.url);
    return request;
  }

  ProxyService proxyService;
  std::unique_ptr<HttpClient> module;
  TeclHttpHelper helper;
};

TEST_F(SdkHttpHelper, PostSendsTheSdksBodyAndEveryHeaderAsTheSdkSetThem) {
  // The first body has a line break and uneven spaces, which would be lost if the helper parsed
  // the JSON and wrote it anew.
  struct Case {
    std::string body;
    std::string contentType;  // the SDK's own header; empty: none set
  } cases[] = {
      {"{\"transferId\": \"T1\",\n \"events\": [1, 2]}", "application/json"},  // not re-written
      {"plain text, not JSON", "text/plain"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    // A new server for each case, so received(0) is that case's request.
    LoopbackServer server(LoopbackServer::answers({httpAnswer(200, "ok")}));
    Plx::HttpRequest request = requestTo(server);
    request.setHeader("Authorization", "Bearer Secret-Token");
    request.setHeader("X-Api-Version", "V2");
    if (!c.contentType.empty()) request.setHeader("Content-Type", c.contentType);
    request.body = c.body;

    const Plx::HttpResponse response = helper.post(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.message, "");

    const std::string received = server.received(0);
    EXPECT_EQ(received.rfind("POST /api/stats HTTP/1.1\r\n", 0), 0u) << received;
    EXPECT_EQ(requestBody(received), c.body);
    // Header names arrive in lower case while values keep theirs: "X-Api-Version" with "V2"
    // becomes "x-api-version: V2".
    EXPECT_NE(received.find("authorization: Bearer Secret-Token\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("x-api-version: V2\r\n"), std::string::npos) << received;
    // Without a content type from the SDK, application/json is expected on the wire.
    const std::string type = c.contentType.empty() ? "application/json" : c.contentType;
    EXPECT_NE(received.find("content-type: " + type + "\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("content-length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
  }
}

TEST_F(SdkHttpHelper, AnEmptyBodySendsNoBody) {
  LoopbackServer server(LoopbackServer::answers({httpAnswer(200, "")}));
  helper.post(requestTo(server));
  EXPECT_EQ(requestBody(server.received(0)), "");
  EXPECT_EQ(server.received(0).find("content-length"), std::string::npos);
}

TEST_F(SdkHttpHelper, ResponsesKeepBodiesAndValuesAndLowerCaseHeaderNames) {
  LoopbackServer server(LoopbackServer::answers(
      {httpAnswer(404, "{\"error\":\"No Such Transfer\"}", "Content-Type: Application/JSON\r\nX-Trace: AbC\r\n"),
       httpAnswer(200, "{\"ok\":true}")}));
  const Plx::HttpResponse missing = helper.get(requestTo(server, "/api/transfers/T9"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"No Such Transfer\"}");
  // For a 404 the message repeats the body, while for a 200 it stays empty even when there is a
  // body.
  EXPECT_EQ(missing.message, missing.body);
  EXPECT_EQ(missing.getHeader("content-type"), "Application/JSON");
  EXPECT_EQ(missing.getHeader("x-trace"), "AbC");

  // makeRequest takes just the address and sends a GET. It is the second request to this server,
  // hence the second answer and received(1).
  const Plx::HttpResponse found = helper.makeRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.message, "");
  EXPECT_EQ(server.received(1).rfind("GET /x HTTP/1.1\r\n", 0), 0u);
}

TEST_F(SdkHttpHelper, NoAnswerIsAnHttpExceptionAfterOneAttempt) {
  LoopbackServer server(LoopbackServer::answers({}));  // closes without an answer
  try {
    helper.post(requestTo(server));
    FAIL() << "no exception";
  } catch (const Plx::HttpException& error) {
    EXPECT_NE(std::string(error.what()).find("end of file"), std::string::npos) << error.what();
  }
  EXPECT_EQ(server.connectionCount(), 1u);  // the SDK's retry rule decides about a second attempt
}

TEST_F(SdkHttpHelper, BadUrlsAndAMissingModuleReachTheSdkAsExceptions) {
  EXPECT_THROW(helper.makeRequest("no-scheme/path"), Plx::MalformedUrlException);
  // Takes the module out of the container only; the fixture still owns it and stops it. The lookup
  // then fails with out_of_range, so no connection to the address is tried.
  ServiceContainer::unregister<IHttpClientAdapter>();
  Plx::HttpRequest request;
  request.url.text = "http://127.0.0.1:1/";
  EXPECT_THROW(helper.get(request), std::out_of_range);
}

TEST(SdkHttpHelperCall, RecordsTheRequestForTheModulesLogAndSendsItRaw) {
  Plx::HttpRequest request;
  request.url.text = "https://api.example.test/v1/stats?x=1";
  request.setHeader("Accept", "application/json");
  request.body = "{\"a\":  1}";
  // The body is kept twice: parsed under json["body"], and byte for byte in rawBody. The two
  // spaces before the 1 tell them apart, since they survive only in the raw text.
  const RestRequest call = TeclHttpHelper::restCallOf(request);
  EXPECT_EQ(call.url, request.url.text);
  EXPECT_EQ(call.callType, TECL);
  EXPECT_EQ(call.json["head"]["accept"].asString(), "application/json");
  EXPECT_EQ(call.json["body"]["a"].asInt(), 1);
  ASSERT_TRUE(call.rawBody.has_value());
  EXPECT_EQ(*call.rawBody, request.body);
  request.body = "not json";
  // A body that is not JSON is recorded as a plain string instead of failing the call.
  EXPECT_EQ(TeclHttpHelper::restCallOf(request).json["body"].asString(), "not json");
}

}  // namespace
