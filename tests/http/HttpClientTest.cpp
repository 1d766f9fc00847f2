// The pooled client: bounded pools, configuration of handed-out requests, the shared task pool.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/HttpConnectMethod.h"
#include "http/HttpTask.h"
#include "logging/Logger.h"
#include "tests/http/RequestFixtures.h"
#include "tests/support/LineCapture.h"

using fixtures::answer;
using fixtures::parse;

// With 32 GET requests out, a 33rd get waits until one is released.
TEST(HttpClientPools, ThirtyThirdRequestWaitsForARelease) {
  LineCapture capture;
  logger::get_logger("shared_object_pool")->set_level(logger::debug);
  rest::http_client client;
  std::vector<std::shared_ptr<rest::http_request>> held;
  for (int i = 0; i < 32; ++i) held.push_back(client.get(parse("http://h/" + std::to_string(i))));

  auto waiting = std::async(std::launch::async, [&client] { return client.get(parse("http://h/late")); });
  while (!capture.hasLineContaining("object pool is full, waiting for an open spot. Objects in flight: 32"))
    std::this_thread::yield();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held[7].reset();
  auto late = waiting.get();
  EXPECT_EQ(late->url().path(), "/late");
  EXPECT_EQ(late->requestLine(), "GET /late HTTP/1.1");
  // The other kinds have pools of their own.
  EXPECT_TRUE(client.head(parse("http://h/")));
}

// Time-outs apply to requests handed out afterwards; every request gets a fresh copy of the policy.
TEST(HttpClientConfiguration, TimeoutAndPolicyPerRequest) {
  rest::http_client client;
  auto before = client.get(parse("http://h/"));
  client.setTimeout(5);
  auto after = client.post(parse("http://h/"));
  EXPECT_EQ(before->method()->timeout(), 60);
  EXPECT_EQ(after->method()->timeout(), 5);

  before->retryPolicy()->setMaxAttempts(0);
  before->retryPolicy()->setBaseDelay(0);
  for (auto request : {client.get(parse("http://h/")), client.del(parse("http://h/")), client.put(parse("http://h/"))}) {
    ASSERT_TRUE(request->retryPolicy());
    EXPECT_NE(request->retryPolicy(), client.resources().retryPolicy());
    EXPECT_EQ(request->retryPolicy()->remainingAttempts(), 3u);
    EXPECT_EQ(request->retryPolicy()->baseDelay(), 100u);
  }
}

// Through a proxy, an https GET is a tunnel request whose url is the target.
TEST(HttpClientConfiguration, ProxyWrapsRequests) {
  rest::http_client client;
  client.setProxy(std::make_shared<rest::http_proxy>(rest::http_proxy{parse("http://127.0.0.1:3128")}));
  auto request = client.get(parse("https://h/a"));
  EXPECT_EQ(request->url().host(), "h");
  EXPECT_EQ(request->url().port(), 443);
  auto tunnel = std::dynamic_pointer_cast<rest::http_connect_method>(request->method());
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->buildConnectLine(), "CONNECT h:443 HTTP/1.1");
  EXPECT_EQ(request->method()->target().port(), 3128);
  // A HEAD request through a plain proxy still reads a headers-only answer.
  EXPECT_TRUE(std::dynamic_pointer_cast<rest::head_method>(client.head(parse("http://h/a"))->method()));
  client.setProxy(nullptr);
  EXPECT_FALSE(std::dynamic_pointer_cast<rest::http_connect_method>(client.get(parse("https://h/a"))->method()));
}

// Destroying the client runs the asynchronous requests still queued before it returns.
TEST(HttpClientTaskPool, QueuedRequestsRunBeforeDestruction) {
  constexpr int count = 12;
  LoopbackServer server(LoopbackServer::answers(std::vector<std::string>(count, answer(200, "ok"))));
  std::atomic<int> answered{0};
  {
    rest::http_client client(rest::http_client::context(1, 32));
    for (int i = 0; i < count; ++i)
      client.get(parse(server.url("/q")))->sendAsync([&answered](const std::shared_ptr<rest::http_response>& r) {
        if (r->statusCode() == 200) ++answered;
      });
  }
  EXPECT_EQ(answered.load(), count);
}

// A send on a stopped task pool still calls back once, with a failure.
TEST(HttpClientTaskPool, StoppedPoolCallsBackWithAFailure) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok")}));
  rest::http_client client(rest::http_client::context(1, 32));
  client.resources().taskPool()->stop();
  client.resources().taskPool()->join();
  fixtures::Deliveries deliveries;
  client.get(parse(server.url("/")))->sendAsync(deliveries.callback());
  EXPECT_EQ(deliveries.statuses(), std::vector<int>{-1});
  EXPECT_EQ(deliveries.reasons(), std::vector<std::string>{rest::http_task::notRunText});
  EXPECT_EQ(server.connectionCount(), 0u);
}

// Clients made from one context share its task pool; the pool runs until the last of them goes.
TEST(HttpClientTaskPool, SharedPoolOutlivesOneClient) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok")}));
  rest::http_client::context shared(1, 8);
  auto first = std::make_unique<rest::http_client>(shared);
  rest::http_client second(shared);
  EXPECT_EQ(first->resources().taskPool(), second.resources().taskPool());
  first.reset();
  EXPECT_TRUE(second.resources().taskPool()->running());

  std::promise<int> status;
  second.get(parse(server.url("/")))->sendAsync(
      [&status](const std::shared_ptr<rest::http_response>& r) { status.set_value(r->statusCode()); });
  EXPECT_EQ(status.get_future().get(), 200);
}
