#pragma once
// A stand-in of the portal's REST service for tests: an HTTPS server on 127.0.0.1 whose certificate
// names "*.portal.test" and chains to a test root, reached only through a CONNECT proxy stand-in
// (TunnelProxy) that leads every tunnel to it, so that a client set to use proxySetting() as its
// detected proxy never resolves a name. Virtual hosts: each request is answered by the script of its
// Host (port left out), method and target (path with query), and recorded.
//
//   PortalStandIn portal;                      // trusted through TESSARIN_CERT_STORES
//   portal.script("acme.portal.test", "POST", "/REST/v4.0/portal/acme/package", {200, R"({"result":"SUCCESS"})"});
//   ... a FixedProxyDetector(portal.proxySetting()) in the ProxyService, "rest-server" "portal.test" ...
//   portal.exchanges()[0].headers.at("authorization")
//
// Its certificate is issued by the process's test root (tests/support/ProcessTestRoot.h: the client's
// trust store reads the stores once), and TESSARIN_CERT_STORES names the root's stores. Requests
// without a script get 404 "{}". The server and proxy are the test's own and end with the stand-in.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/TunnelProxy.h"

class PortalStandIn {
 public:
  static constexpr const char* kDomain = "portal.test";

  struct Answer {
    int status = 200;
    std::string body;
    // Close the connection without any answer (the client sees no reply).
    bool silent = false;
  };
  struct Exchange {
    std::string host;    // the Host header without a port
    std::string method;
    std::string target;  // path and query (an absolute-form target reduced to them)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;    // de-chunked
  };

  using Observer = std::function<void(const Exchange&, const Answer&)>;
  // Answers a request from what it holds: true with the answer filled in, or false to leave it to the
  // script.
  using Responder = std::function<bool(const Exchange&, Answer&)>;

  // The process's test root, trusted through TESSARIN_CERT_STORES (see above).
  PortalStandIn();
  // Serves with the given identity (a certificate for "*.portal.test" the caller made and its clients
  // trust) and leaves the trust settings alone: for the stand-in services program.
  explicit PortalStandIn(const ServerTls& tls);
  ~PortalStandIn();
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  // The proxy address for a FixedProxyDetector: "127.0.0.1:<proxy port>".
  std::string proxySetting() const;
  // Answers every later request to host with this method and target so (the last script wins).
  void script(const std::string& host, const std::string& method, const std::string& target, Answer answer);
  // Every request received so far, in arrival order.
  std::vector<Exchange> exchanges() const;
  // From holdAnswers until releaseAnswers (or the stand-in's end) requests are received and recorded
  // but not answered: a slow portal, without a clock.
  void holdAnswers();
  void releaseAnswers();
  // The HTTPS server's own port (what a proxy of the caller's leads to).
  std::uint16_t serverPort() const { return server_->port(); }
  // Called for every request with its answer, on the connection's thread, before the answer is sent.
  void observe(Observer observer);
  // Asked first for every request, on the connection's thread (outside the stand-in's lock).
  void respond(Responder responder);
  // The CONNECT heads the proxy stand-in received.
  std::vector<std::string> tunnels() const { return proxy_->received(); }

 private:
  void serve(LoopbackConnection& connection);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  Observer observer_;
  Responder responder_;
  std::map<std::string, Answer> scripts_;
  std::vector<Exchange> exchanges_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<TunnelProxy> proxy_;
};
