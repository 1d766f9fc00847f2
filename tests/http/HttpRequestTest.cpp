// Requests on the wire: exact bytes of every kind, direct and through a proxy, the CONNECT tunnel,
// attempts, cancellation.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "http/HttpConnectMethod.h"
#include "http/HttpTask.h"
#include "http/NoRetryPolicy.h"
#include "tests/http/RequestFixtures.h"
#include "tests/support/TunnelProxy.h"

using fixtures::answer;
using fixtures::parse;

namespace {

std::shared_ptr<rest::http_request> make(rest::http_client& client, const std::string& method, const rest::url& u) {
  if (method == "GET") return client.get(u);
  if (method == "HEAD") return client.head(u);
  if (method == "DELETE") return client.del(u);
  if (method == "POST") return client.post(u);
  return client.put(u);
}

bool streamed(const std::string& method) { return method == "POST" || method == "PUT"; }

// Fills in what a caller of a streamed kind sets: its framing header and its body.
void addBody(rest::http_request& request, const std::string& body) {
  request.headers()->set("Content-Length", std::to_string(body.size()));
  dynamic_cast<rest::http_stream_request&>(request).setContent([body](std::ostream& out) { out << body; });
}

const char* const kinds[] = {"GET", "HEAD", "DELETE", "POST", "PUT"};

}  // namespace

// The host header carries the port whenever it is not the scheme's default, for every kind.
TEST(HttpRequestHostHeader, PortUnlessTheSchemeDefault) {
  rest::http_client client;
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://h/a", "h"},           {"http://h:80/a", "h"},         {"http://h:8080/a", "h:8080"},
      {"http://h:443/a", "h:443"},   {"https://h/a", "h"},           {"https://h:80/a", "h:80"},
      {"https://h:8443/a", "h:8443"},
  };
  for (const auto& c : cases)
    for (const char* kind : kinds) {
      auto request = make(client, kind, parse(c.url));
      EXPECT_EQ(request->headers()->get("host"), c.host) << kind << " " << c.url;
    }
  client.setProxy(std::make_shared<rest::http_proxy>(rest::http_proxy{parse("http://127.0.0.1:3128")}));
  for (const auto& c : cases)
    for (const char* kind : kinds)
      EXPECT_EQ(make(client, kind, parse(c.url))->headers()->get("host"), c.host) << "proxied " << kind << " " << c.url;
}

// The exact bytes of each kind, sent straight to the server; the request line carries the target only.
TEST(HttpRequestWire, DirectBytesOfEveryKind) {
  for (const std::string kind : kinds) {
    LoopbackServer server(LoopbackServer::answers({kind == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"
                                                                  : answer(200, "ok")}));
    rest::http_client client;
    auto request = make(client, kind, parse(server.url("/a?b=c")));
    const std::string host = "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    std::string expected = kind + " /a?b=c HTTP/1.1\r\nconnection: Close\r\n";
    if (streamed(kind)) {
      addBody(*request, "hello");
      expected += "content-length: 5\r\n" + host + "\r\nhello";
    } else {
      expected += host + "\r\n";
    }
    auto response = request->send();
    ASSERT_TRUE(response) << kind;
    EXPECT_EQ(response->statusCode(), 200) << kind;
    EXPECT_EQ(response->body(), kind == "HEAD" ? "" : "ok") << kind;
    EXPECT_EQ(server.received(0), expected) << kind;
  }
}

// A streamed request without a body function or framing header sends its head and nothing else.
TEST(HttpRequestWire, StreamedWithoutBodyAddsNoFraming) {
  LoopbackServer server(LoopbackServer::answers({answer(204, "")}));
  rest::http_client client;
  auto response = client.post(parse(server.url("/p")))->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(server.received(0),
            "POST /p HTTP/1.1\r\nconnection: Close\r\nhost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

// Through a proxy every kind sends the absolute URL in the request line, to the proxy's address.
TEST(HttpRequestWire, ProxiedBytesOfEveryKind) {
  for (const std::string kind : kinds) {
    LoopbackServer proxy(LoopbackServer::answers({kind == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
                                                                 : answer(200, "ok")}));
    rest::http_client client;
    client.setProxy(std::make_shared<rest::http_proxy>(rest::http_proxy{parse(proxy.url())}));
    auto request = make(client, kind, parse("http://h:8080/a?b=c"));
    EXPECT_EQ(request->url().host(), "h");
    std::string expected = kind + " http://h:8080/a?b=c HTTP/1.1\r\nconnection: Close\r\n";
    if (streamed(kind)) {
      addBody(*request, "hello");
      expected += "content-length: 5\r\nhost: h:8080\r\n\r\nhello";
    } else {
      expected += "host: h:8080\r\n\r\n";
    }
    auto response = request->send();
    ASSERT_TRUE(response) << kind;
    EXPECT_EQ(response->statusCode(), 200) << kind << " " << response->reasonPhrase();
    EXPECT_EQ(proxy.received(0), expected) << kind;
  }
}

// Text with a line break, in a header value or in the host of a proxied target, never reaches the wire:
// the attempt fails with a clear error and the server receives nothing of the request.
TEST(HttpRequestWire, LineBreaksAreRefusedBeforeSending) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok"), answer(200, "ok")}));
  rest::http_client client;
  auto request = client.get(parse(server.url("/a")));
  request->setRetryPolicy(std::make_shared<rest::no_retry_policy>());
  request->headers()->set("Authorization", "token\r\nX-Injected: 1");
  auto response = request->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), -1);
  EXPECT_EQ(response->reasonPhrase(), "line break in the value of header authorization");

  client.setProxy(std::make_shared<rest::http_proxy>(rest::http_proxy{parse(server.url())}));
  auto proxied = client.get(parse("http://h\r\nX-Injected: 1/a"));
  proxied->setRetryPolicy(std::make_shared<rest::no_retry_policy>());
  response = proxied->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), -1);
  EXPECT_EQ(response->reasonPhrase(), "line break in the request line");
  server.stop();
  for (std::size_t i = 0; i < server.connectionCount(); ++i) EXPECT_EQ(server.received(i), "") << i;
}

// The same for the CONNECT request of a tunnel.
TEST(HttpRequestWire, LineBreaksAreRefusedInTheTunnelRequest) {
  TunnelProxy proxy(200);
  rest::http_client client;
  client.setProxy(std::make_shared<rest::http_proxy>(
      rest::http_proxy{parse("http://127.0.0.1:" + std::to_string(proxy.port()))}));
  auto request = client.get(parse("https://h\r\nX-Injected: 1/a"));
  request->setRetryPolicy(std::make_shared<rest::no_retry_policy>());
  auto response = request->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), -1);
  EXPECT_EQ(response->reasonPhrase(), "line break in the request line");
  for (const std::string& head : proxy.received()) EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
}

// A "100 Continue" that the request did not ask for is passed over: the answer that follows it is the
// response, for a body-less and a headers-only request alike.
TEST(HttpRequestWire, UnaskedContinueIsPassedOver) {
  for (const std::string kind : {"GET", "HEAD"}) {
    LoopbackServer server(
        LoopbackServer::answers({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    rest::http_client client;
    auto request = make(client, kind, parse(server.url("/a")));
    request->setRetryPolicy(std::make_shared<rest::no_retry_policy>());
    auto response = request->send();
    ASSERT_TRUE(response) << kind;
    EXPECT_EQ(response->statusCode(), 200) << kind;
    EXPECT_EQ(response->body(), kind == "GET" ? "ok" : "") << kind;
  }
}

class HttpTunnel : public ::testing::Test {
 protected:
  fixtures::TrustedTls trust_;
};

// An https target through a proxy: first the CONNECT request and nothing else, then TLS through the
// tunnel carrying the absolute request line.
TEST_F(HttpTunnel, ConnectThenTlsForEveryKind) {
  for (const std::string kind : kinds) {
    LoopbackServer server(LoopbackServer::answers({kind == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
                                                                  : answer(200, "secret")}),
                          trust_.serverTls());
    TunnelProxy proxy(200);
    rest::http_client client;
    client.setProxy(std::make_shared<rest::http_proxy>(
        rest::http_proxy{parse("http://127.0.0.1:" + std::to_string(proxy.port()))}));
    const std::string authority = "localhost:" + std::to_string(server.port());
    auto request = make(client, kind, parse("https://" + authority + "/a?b=c"));
    EXPECT_EQ(request->url().port(), server.port());
    std::string expected = kind + " https://" + authority + "/a?b=c HTTP/1.1\r\n";
    if (streamed(kind)) {
      addBody(*request, "hello");
      // The streamed kind sends its own header map, which carries the connection header.
      expected += "connection: Close\r\ncontent-length: 5\r\nhost: " + authority + "\r\n\r\nhello";
    } else {
      expected += "host: " + authority + "\r\n\r\n";
    }
    auto response = request->send();
    ASSERT_TRUE(response) << kind;
    EXPECT_EQ(response->statusCode(), 200) << kind << " " << response->reasonPhrase();
    EXPECT_EQ(response->body(), kind == "HEAD" ? "" : "secret") << kind;
    ASSERT_TRUE(proxy.waitForConnections(1));
    EXPECT_EQ(proxy.received().at(0), "CONNECT " + authority + " HTTP/1.1\r\nhost: " + authority + "\r\n\r\n");
    EXPECT_EQ(server.received(0), expected) << kind;
  }
}

// On the default port the tunnel request still names port 443, and so does the absolute request line,
// while the host header is the bare host.
TEST_F(HttpTunnel, DefaultPortTarget) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok")}), trust_.serverTls());
  TunnelProxy proxy(200, server.port());
  rest::http_client client;
  client.setProxy(std::make_shared<rest::http_proxy>(
      rest::http_proxy{parse("http://127.0.0.1:" + std::to_string(proxy.port()))}));
  auto response = client.get(parse("https://localhost/x"))->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200) << response->reasonPhrase();
  ASSERT_TRUE(proxy.waitForConnections(1));
  EXPECT_EQ(proxy.received().at(0), "CONNECT localhost:443 HTTP/1.1\r\nhost: localhost\r\n\r\n");
  EXPECT_EQ(server.received(0), "GET https://localhost:443/x HTTP/1.1\r\nhost: localhost\r\n\r\n");
}

// A 407 answer to CONNECT is the attempt's response; no TLS starts (the proxy gets nothing more).
TEST_F(HttpTunnel, RefusedTunnelIsDeliveredAndStartsNoTls) {
  TunnelProxy proxy(407);
  rest::http_client client;
  fixtures::SleepLog sleeps;
  fixtures::recordWaits(client, sleeps);
  client.setProxy(std::make_shared<rest::http_proxy>(
      rest::http_proxy{parse("http://127.0.0.1:" + std::to_string(proxy.port()))}));
  {
    auto request = client.get(parse("https://localhost:9/x"));
    fixtures::Deliveries deliveries;
    auto once = std::make_shared<rest::no_retry_policy>();
    once->setSleep(sleeps.function());
    request->setRetryPolicy(once);
    request->sendAsync(deliveries.callback());
    EXPECT_EQ(deliveries.statuses(), std::vector<int>{407});
    EXPECT_EQ(deliveries.reasons(), std::vector<std::string>{"Proxy Authentication Required"});

    auto last = client.get(parse("https://localhost:9/x"))->send();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->statusCode(), 407);
  }
  // With the requests gone every connection has closed; the proxy saw nothing after its answer.
  ASSERT_TRUE(proxy.waitForConnections(4));
  const auto received = proxy.received();
  ASSERT_EQ(received.size(), 4u);  // one attempt, then three under the default policy
  for (const auto& bytes : received) EXPECT_EQ(bytes, "CONNECT localhost:9 HTTP/1.1\r\nhost: localhost:9\r\n\r\n");
}

// Three 500 answers under the default policy: the callback sees all three, send returns the third.
TEST(HttpRequestAttempts, EveryAttemptReachesTheCallbackSendReturnsTheLast) {
  LoopbackServer server(LoopbackServer::answers(
      {answer(500, "one"), answer(500, "two"), answer(500, "three"), answer(500, "four"), answer(500, "five"),
       answer(500, "six")}));
  rest::http_client client;
  fixtures::SleepLog sleeps;
  fixtures::recordWaits(client, sleeps);

  auto async = client.get(parse(server.url("/r")));
  std::vector<std::string> bodies;
  async->sendAsync([&bodies](const std::shared_ptr<rest::http_response>& r) { bodies.push_back(r->body()); });
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));

  auto response = client.get(parse(server.url("/r")))->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 500);
  EXPECT_EQ(response->body(), "six");
  EXPECT_EQ(response->body(), "six");  // held in memory: readable again
  EXPECT_EQ(sleeps.waits(), (std::vector<std::uint32_t>{100, 200, 100, 200}));
}

// A final answer ends the loop at once; a request that never went through send carries no
// connection header.
TEST(HttpRequestAttempts, AsyncWithoutSendSendsNoConnectionHeader) {
  LoopbackServer server(LoopbackServer::answers({answer(404, "missing")}));
  rest::http_client client;
  fixtures::Deliveries deliveries;
  client.get(parse(server.url("/n")))->sendAsync(deliveries.callback());
  EXPECT_EQ(deliveries.statuses(), std::vector<int>{404});
  EXPECT_EQ(server.received(0), "GET /n HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

// A connect failure is an attempt with status -1 and the failure's text.
TEST(HttpRequestAttempts, ConnectFailureBecomesStatusMinusOne) {
  std::uint16_t closedPort;
  {
    LoopbackServer gone(LoopbackServer::answers({}));
    closedPort = gone.port();
  }
  rest::http_client client;
  fixtures::SleepLog sleeps;
  fixtures::recordWaits(client, sleeps);
  fixtures::Deliveries deliveries;
  client.get(parse("http://127.0.0.1:" + std::to_string(closedPort) + "/"))->sendAsync(deliveries.callback());
  EXPECT_EQ(deliveries.statuses(), (std::vector<int>{-1, -1, -1}));
  EXPECT_NE(deliveries.reasons().at(0).find("Connection failed: "), std::string::npos) << deliveries.reasons().at(0);
}

// Attempts after an answer that ends its connection, on every route a request can take.
class HttpReconnect : public ::testing::Test {
 protected:
  enum class Route { direct, proxy, directTls, tunnel };

  static std::string answerWith(const std::string& connection, const std::string& body) {
    return "HTTP/1.1 503 Service Unavailable\r\nConnection: " + connection +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Sends one GET along route to a server answering "one", "two", "three" with the connection header
  // value given; returns the body send() hands back and the requests each server connection carried.
  std::pair<std::string, std::vector<std::size_t>> sendThrough(Route route, const std::string& connection) {
    const bool tls = route == Route::directTls || route == Route::tunnel;
    LoopbackServer server(LoopbackServer::answers({answerWith(connection, "one"), answerWith(connection, "two"),
                                                   answerWith(connection, "three")}),
                          tls ? std::optional<ServerTls>(trust_.serverTls()) : std::nullopt);
    TunnelProxy tunnel(200);
    rest::http_client client;
    fixtures::SleepLog sleeps;
    fixtures::recordWaits(client, sleeps);
    std::string target = (tls ? "https://localhost:" : "http://localhost:") + std::to_string(server.port()) + "/r";
    if (route == Route::proxy) {
      client.setProxy(std::make_shared<rest::http_proxy>(rest::http_proxy{parse(server.url())}));
      target = "http://h/r";
    } else if (route == Route::tunnel) {
      client.setProxy(std::make_shared<rest::http_proxy>(
          rest::http_proxy{parse("http://127.0.0.1:" + std::to_string(tunnel.port()))}));
    }
    auto response = client.get(parse(target))->send();
    EXPECT_EQ(sleeps.waits(), (std::vector<std::uint32_t>{100, 200}));
    if (route == Route::tunnel) {
      EXPECT_TRUE(tunnel.waitForConnections(server.connectionCount()));
      EXPECT_EQ(tunnel.received().size(), server.connectionCount());
    }
    server.stop();
    std::vector<std::size_t> requests;
    for (std::size_t i = 0; i < server.connectionCount(); ++i) {
      const std::string bytes = server.received(i);
      std::size_t count = 0;
      for (auto at = bytes.find("GET "); at != std::string::npos; at = bytes.find("GET ", at + 1)) ++count;
      requests.push_back(count);
    }
    return {response ? response->body() : "(no response)", requests};
  }

  fixtures::TrustedTls trust_;
};

// Three 503 answers each closing their connection: every attempt gets a connection of its own, and
// send returns the third answer.
TEST_F(HttpReconnect, AnswerThatClosesItsConnectionIsFollowedByAFreshOne) {
  for (Route route : {Route::direct, Route::proxy, Route::directTls, Route::tunnel}) {
    const auto [body, requests] = sendThrough(route, "close");
    EXPECT_EQ(body, "three") << static_cast<int>(route);
    EXPECT_EQ(requests, (std::vector<std::size_t>{1, 1, 1})) << static_cast<int>(route);
  }
}

// A keep-alive answer of known length leaves a plain connection for the next attempt; TLS connections
// are never reused.
TEST_F(HttpReconnect, KeepAliveAnswerKeepsOnlyAPlainConnection) {
  const std::pair<Route, std::vector<std::size_t>> cases[] = {
      {Route::direct, {3}}, {Route::proxy, {3}}, {Route::directTls, {1, 1, 1}}, {Route::tunnel, {1, 1, 1}}};
  for (const auto& [route, expected] : cases) {
    const auto [body, requests] = sendThrough(route, "keep-alive");
    EXPECT_EQ(body, "three") << static_cast<int>(route);
    EXPECT_EQ(requests, expected) << static_cast<int>(route);
  }
}

// Cancel before the first send does not stop that send's attempts: three "Request Cancelled" answers,
// no connection. A HEAD request meets the closed connection instead.
TEST(HttpRequestCancel, BeforeFirstSend) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok")}));
  rest::http_client client;
  fixtures::SleepLog sleeps;
  fixtures::recordWaits(client, sleeps);

  fixtures::Deliveries deliveries;
  auto get = client.get(parse(server.url("/")));
  get->cancel();
  get->sendAsync(deliveries.callback());
  EXPECT_EQ(deliveries.statuses(), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(deliveries.reasons(), std::vector<std::string>(3, "Request Cancelled"));

  auto again = client.get(parse(server.url("/")));
  again->cancel();
  auto response = again->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->reasonPhrase(), "Request Cancelled");

  auto head = client.head(parse(server.url("/")));
  head->cancel();
  response = head->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), -1);
  EXPECT_NE(response->reasonPhrase(), "Request Cancelled");
  EXPECT_EQ(server.connectionCount(), 0u);
}

// After a completed send, a cancel leaves the request no attempt: send returns nothing and connects
// nowhere.
TEST(HttpRequestCancel, AfterCompletedSend) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok"), answer(200, "again")}));
  rest::http_client client;
  auto request = client.get(parse(server.url("/")));
  ASSERT_TRUE(request->send());
  request->cancel();
  EXPECT_FALSE(request->send());
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(server.received(0).find("GET / HTTP/1.1"), 0u);
  EXPECT_EQ(server.received(0).find("GET", 1), std::string::npos);
}

// Cancel from another thread wakes a send blocked on its read, and no further attempt follows.
TEST(HttpRequestCancel, InterruptsABlockedSend) {
  LoopbackServer server([](LoopbackConnection& connection) {
    connection.readRequest();
    connection.waitForStop();
  });
  rest::http_client client;
  auto request = client.get(parse(server.url("/slow")));
  auto result = std::async(std::launch::async, [request] { return request->send(); });
  ASSERT_TRUE(server.waitForConnections(1));
  while (server.received(0).find("\r\n\r\n") == std::string::npos) std::this_thread::yield();
  request->cancel();
  auto response = result.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), -1);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// A cancelled request never opens a tunnel, so nothing of it reaches the proxy.
TEST_F(HttpTunnel, CancelledRequestOpensNoTunnel) {
  TunnelProxy proxy(200);
  rest::http_client client;
  fixtures::SleepLog sleeps;
  fixtures::recordWaits(client, sleeps);
  client.setProxy(std::make_shared<rest::http_proxy>(
      rest::http_proxy{parse("http://127.0.0.1:" + std::to_string(proxy.port()))}));
  auto request = client.post(parse("https://localhost:9/upload"));
  addBody(*request, "payload");
  request->cancel();
  auto response = request->send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->reasonPhrase(), "Request Cancelled");
  EXPECT_TRUE(proxy.received().empty());
}

// prepare re-aims a kept-alive request: the next request line carries the new path and query as
// written, on the same connection, with the same headers.
TEST(HttpRequestPrepare, ReaimsOnTheSameConnection) {
  const std::string keep = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
  LoopbackServer server(LoopbackServer::answers({keep, keep, keep}));
  rest::http_client client;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto request = client.get(parse(origin + "/first"));
  request->setKeepAlive(true);
  ASSERT_EQ(request->send()->statusCode(), 200);
  request->prepare(origin + "/b/%7B%22x%22%7D?auth=a%2Bb%3D&uuid=u");
  ASSERT_EQ(request->send()->statusCode(), 200);
  request->prepare(origin + "?q=1");
  ASSERT_EQ(request->send()->statusCode(), 200);
  EXPECT_EQ(server.connectionCount(), 1u);
  const std::string host = "connection: Keep-Alive\r\nhost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  EXPECT_EQ(server.received(0), "GET /first HTTP/1.1\r\n" + host + "GET /b/%7B%22x%22%7D?auth=a%2Bb%3D&uuid=u HTTP/1.1\r\n" +
                                    host + "GET /?q=1 HTTP/1.1\r\n" + host);
}

// Through a proxy the line keeps the absolute form, also inside a tunnel.
TEST_F(HttpTunnel, PrepareKeepsTheAbsoluteForm) {
  LoopbackServer plainProxy(LoopbackServer::answers({answer(200, "ok")}));
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok")}), trust_.serverTls());
  TunnelProxy tunnel(200);
  const struct {
    std::string proxy;
    std::string target;
    std::function<std::string()> received;
  } cases[] = {
      {plainProxy.url(), "http://h:8080", [&] { return plainProxy.received(0); }},
      {"http://127.0.0.1:" + std::to_string(tunnel.port()), "https://localhost:" + std::to_string(server.port()),
       [&] { return server.received(0); }},
  };
  for (const auto& c : cases) {
    rest::http_client client;
    client.setProxy(std::make_shared<rest::http_proxy>(rest::http_proxy{parse(c.proxy)}));
    auto request = client.get(parse(c.target + "/old"));
    request->prepare(c.target + "/new%2F?x=%26");
    auto response = request->send();
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->statusCode(), 200) << c.target << " " << response->reasonPhrase();
    EXPECT_EQ(c.received().rfind("GET " + c.target + "/new%2F?x=%26 HTTP/1.1\r\n", 0), 0u) << c.received();
  }
}

// A target of another origin, or one that would break the request line, is refused and the request
// stays aimed where it was.
TEST(HttpRequestPrepare, RefusesOtherOriginsAndBrokenTargets) {
  LoopbackServer server(LoopbackServer::answers({answer(200, "ok")}));
  rest::http_client client;
  const std::string port = std::to_string(server.port());
  auto request = client.get(parse("http://127.0.0.1:" + port + "/kept"));
  const std::string refused[] = {
      "http://127.0.0.2:" + port + "/x", "http://127.0.0.1:1/x",       "https://127.0.0.1:" + port + "/x",
      "127.0.0.1:" + port + "/x",        "http://127.0.0.1:" + port + "/a b",
      "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",              "http://127.0.0.1:" + port + "/a\x7f",
  };
  for (const auto& target : refused) EXPECT_THROW(request->prepare(target), std::invalid_argument) << target;
  ASSERT_EQ(request->send()->statusCode(), 200);
  EXPECT_EQ(server.received(0).rfind("GET /kept HTTP/1.1\r\n", 0), 0u);
}
