/*
 * Turns each request read from a loopback TLS connection into an Exchange, picks its answer and
 * sends it back as JSON. The responder is asked first, then the scripts, and what neither covers
 * gets the 404 default. One mutex guards the callbacks, the scripts, the recorded exchanges and
 * the holding flag, while both callbacks run outside it, so they may call back into the object.
 * Scripts and requests meet in key(), which relies on both sides passing the host in lower case.
 */
#include "tests/support/PortalStandIn.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/support/HttpExchange.h"
#include "tests/support/ProcessTestRoot.h"
#include "tests/support/TestCertificate.h"

namespace {

// The portal's certificate, issued by the process's test root (trusted through TESSARIN_CERT_STORES).
const TestCertificate& portalLeaf() {
  static const TestCertificate leaf = makeTestCertificate("*.portal.test", &processTestRoot(), "DNS:*.portal.test");
  processTestRoot();  // names the root's stores again, in case a test changed the variable
  return leaf;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string key(const std::string& host, const std::string& method, const std::string& target) {
  return host + " " + method + " " + target;
}

// For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, five bytes are taken from 3, and at
// moves to 10, where size 0 ends the loop.
std::string dechunk(const std::string& data) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const auto lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string::npos) break;
    // stoul stops at the first character that is no hex digit, so a chunk extension after ";" is
    // ignored.
    const unsigned long size = std::stoul(data.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) break;
    body += data.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  return body;
}

PortalStandIn::Exchange parse(const std::string& request) {
  PortalStandIn::Exchange exchange;
  const auto headEnd = request.find("\r\n\r\n");
  std::istringstream head(request.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream requestLine(line);
  requestLine >> exchange.method >> exchange.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of blanks only becomes empty, since erasing npos characters clears the whole string.
    value.erase(0, value.find_first_not_of(' '));
    exchange.headers[lower(line.substr(0, colon))] = value;
  }
  // A client may send the absolute form inside a tunnel; servers accept it, and the path is what counts.
  exchange.target = originForm(exchange.target);
  const std::string host = exchange.headers.count("host") ? exchange.headers["host"] : "";
  exchange.host = lower(host.substr(0, host.find(':')));
  const std::string rest = requestBody(request);
  // operator[] adds an empty "transfer-encoding" entry when the client sent none, so recorded
  // headers contain that name either way.
  exchange.body = lower(exchange.headers["transfer-encoding"]).find("chunked") != std::string::npos ? dechunk(rest) : rest;
  return exchange;
}

}  // namespace

PortalStandIn::PortalStandIn()
    : PortalStandIn(ServerTls{portalLeaf().certificatePem, portalLeaf().keyPem, ""}) {}

PortalStandIn::PortalStandIn(const ServerTls& tls) {
  // The server comes first because the proxy needs its port.
  server_ = std::make_unique<LoopbackServer>([this](LoopbackConnection& connection) { serve(connection); }, tls);
  proxy_ = std::make_unique<TunnelProxy>(200, server_->port());
}

void PortalStandIn::observe(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void PortalStandIn::respond(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

PortalStandIn::~PortalStandIn() {
  // Handlers waiting in serve() must wake before they can return. They also use the mutex and the
  // maps, so the server is stopped while those members still exist.
  releaseAnswers();
  proxy_.reset();
  server_->stop();
}

std::string PortalStandIn::proxySetting() const { return "127.0.0.1:" + std::to_string(proxy_->port()); }

void PortalStandIn::script(const std::string& host, const std::string& method, const std::string& target,
                           Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[key(lower(host), method, target)] = std::move(answer);
}

void PortalStandIn::holdAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void PortalStandIn::releaseAnswers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

std::vector<PortalStandIn::Exchange> PortalStandIn::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

void PortalStandIn::serve(LoopbackConnection& connection) {
  for (;;) {
    const std::string request = connection.readRequest();
    if (request.empty()) return;
    connection.forgetConsumed();  // a long-lived connection keeps only what it has not read
    Exchange exchange = parse(request);
    Answer answer{404, "{}", false};
    Observer observer;
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      responder = responder_;
    }
    const bool answered = responder && responder(exchange, answer);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // end() stands for "no script" when the responder has already answered.
      const auto found = answered ? scripts_.end() : scripts_.find(key(exchange.host, exchange.method, exchange.target));
      if (found != scripts_.end()) answer = found->second;
      // Recorded before the wait, so a test can see a held request in exchanges(); the wait gives
      // up the mutex meanwhile. The answer is already chosen, so a later script() does not change
      // it.
      exchanges_.push_back(exchange);
      released_.wait(lock, [this] { return !holding_; });
      observer = observer_;
    }
    if (observer) observer(exchange, answer);
    if (answer.silent) {
      connection.reset();
      return;
    }
    if (!connection.send(httpAnswer(answer.status, answer.body, "Content-Type: application/json\r\n"))) return;
  }
}
