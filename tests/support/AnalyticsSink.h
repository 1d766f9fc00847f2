#pragma once
// An analytics collection endpoint on 127.0.0.1 (a LoopbackServer, plain or TLS): it answers every POST
// with 200 and keeps each request's body parsed as JSON, in arrival order, from every connection.
//
//   AnalyticsSink sink;
//   SomeReporter reporter(sink.url());
//   ... report ...
//   ASSERT_TRUE(sink.waitForEvents(3));
//   EXPECT_EQ(sink.events()[0]["ea"], "install-success");
//
// Made with a TLS identity it is also the proxy of an https collection address, as a program started
// with https_proxy=<proxyUrl()> reaches it: it answers a CONNECT with 200, whatever host it names,
// speaks TLS with that identity on the tunnel and serves the requests inside it as above.

#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "tests/support/HttpExchange.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PollUntil.h"

class AnalyticsSink {
 public:
  using Observer = std::function<void(const std::string& requestLine, const Json::Value& event)>;

  // Plain HTTP, or HTTPS with the identity `tls`; with `tunnelTls` also the proxy described above.
  explicit AnalyticsSink(std::optional<ServerTls> tls = std::nullopt, std::optional<ServerTls> tunnelTls = std::nullopt)
      : tunnelTls_(std::move(tunnelTls)),
        server_(
            [this](LoopbackConnection& connection) {
              for (std::string request; !(request = connection.readRequest()).empty();) {
                const std::string line = request.substr(0, request.find("\r\n"));
                if (tunnelTls_ && line.rfind("CONNECT ", 0) == 0) {
                  {
                    std::lock_guard<std::mutex> lock(mutex_);
                    tunnels_.push_back(line);
                  }
                  if (!connection.send("HTTP/1.1 200 Connection established\r\n\r\n") ||
                      !connection.startTls(*tunnelTls_))
                    return;
                  continue;
                }
                keep(requestBody(request), line);
                if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
              }
            },
            std::move(tls)) {}

  // Called with every event as it is kept, on the connection's thread, before the answer is sent.
  void observe(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
  }

  // The collection address, path "/analytics".
  std::string url() const { return server_.url("/analytics"); }
  LoopbackServer& server() { return server_; }
  // The address to give as the proxy ("http://127.0.0.1:<port>").
  std::string proxyUrl() const { return server_.url(""); }
  // The CONNECT request lines received ("CONNECT host:443 HTTP/1.1"), when made with a TLS identity.
  std::vector<std::string> tunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnels_;
  }
  std::size_t connectionCount() const { return server_.connectionCount(); }

  // The events received so far; a body that is no JSON is kept as a null value.
  std::vector<Json::Value> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The request lines ("POST /analytics HTTP/1.1"), in the same order.
  std::vector<std::string> requestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Waits (up to 20 s) until at least `count` events came.
  bool waitForEvents(std::size_t count) const {
    return pollUntil([&] { return events().size() >= count; });
  }

 private:
  void keep(const std::string& body, const std::string& line) {
    Json::Value event;
    std::istringstream in(body);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &event, &errors)) event = Json::Value();
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      lines_.push_back(line);
      observer = observer_;
    }
    if (observer) observer(line, event);
  }

  mutable std::mutex mutex_;
  Observer observer_;
  std::vector<Json::Value> events_;
  std::vector<std::string> lines_;
  std::vector<std::string> tunnels_;
  const std::optional<ServerTls> tunnelTls_;
  LoopbackServer server_;  // last: its handlers stop before the members they use go
};
