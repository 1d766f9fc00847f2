#pragma once
// A loopback web server for the tests of clients that fetch files: it answers GET requests by their
// path from a table (404 for any other path; a target in absolute form, as sent through a proxy, by
// its path too), over TLS when given a certificate, and keeps every
// request line. Answers to a path can be held back until the test releases them, to order events
// between the client and the server. Each connection may carry several requests.
//
//   PathServer server(tls);
//   server.setBody("/app/info.xml", "<version>2.0</version>");
//   ... fetch "https://127.0.0.1:" + port + "/app/info.xml" ...
//   EXPECT_EQ(server.requestsFor("/app/info.xml"), 1u);

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"

class PathServer {
 public:
  explicit PathServer(std::optional<ServerTls> tls = std::nullopt);
  ~PathServer();
  PathServer(const PathServer&) = delete;
  PathServer& operator=(const PathServer&) = delete;

  // The whole answer to GET `path` (status line, headers, body), sent as given.
  void setAnswer(const std::string& path, std::string answer);
  // A 200 answer with this body.
  void setBody(const std::string& path, const std::string& body);
  // Answers to `path` wait from now on until release(path) (or stop).
  void hold(const std::string& path);
  void release(const std::string& path);

  std::uint16_t port() const { return server_.port(); }
  // "127.0.0.1:<port>".
  std::string hostAndPort() const;
  // The request lines ("GET /x HTTP/1.1") in arrival order, as received.
  std::vector<std::string> requestLines() const;
  // GET requests whose target is `path` (or an absolute-form target with that path).
  std::size_t requestsFor(const std::string& path) const;
  // Waits until `count` requests for `path` have arrived; false after the limit.
  bool waitForRequests(const std::string& path, std::size_t count) const;

  void stop();

 private:
  void serve(LoopbackConnection& connection);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const std::string>> answers_;
  std::set<std::string> held_;
  std::vector<std::string> requestLines_;
  bool stopping_ = false;
  // Last: its handlers use the members above.
  LoopbackServer server_;
};
