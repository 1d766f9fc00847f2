/*
 * Answers GET requests from a table of paths, with one serve() loop per connection of the
 * underlying LoopbackServer. The table, the held paths and the request log share mutex_, and
 * changed_ is signalled when a request arrives, a path is released or the server stops.
 */
#include "tests/support/PathServer.h"

#include <chrono>

#include "tests/support/HttpExchange.h"

namespace {

// The path of a GET request line; an absolute-form target (what a client sends through a proxy,
// "https://host:port/path") gives its path. Empty for another method.
std::string requestPath(const std::string& line) {
  if (line.rfind("GET ", 0) != 0) return "";
  std::string target = line.substr(4, line.rfind(' ') - 4);
  const std::size_t scheme = target.find("://");
  if (scheme != std::string::npos && target.find('/') > scheme) {
    const std::size_t path = target.find('/', scheme + 3);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  return target;
}

}  // namespace

PathServer::PathServer(std::optional<ServerTls> tls)
    : server_([this](LoopbackConnection& connection) { serve(connection); }, std::move(tls)) {}

PathServer::~PathServer() { stop(); }

void PathServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before server_.stop(), which joins the handler threads: its own signal does not wake one
    // that waits on changed_ for a release.
    stopping_ = true;
    changed_.notify_all();
  }
  server_.stop();
}

void PathServer::setAnswer(const std::string& path, std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::make_shared<const std::string>(std::move(answer));
}

void PathServer::setBody(const std::string& path, const std::string& body) { setAnswer(path, httpAnswer(200, body)); }

void PathServer::hold(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(path);
}

void PathServer::release(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(path);
  changed_.notify_all();
}

std::string PathServer::hostAndPort() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> PathServer::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestLines_;
}

std::size_t PathServer::requestsFor(const std::string& path) const {
  std::size_t count = 0;
  for (const std::string& received : requestLines()) count += requestPath(received) == path;
  return count;
}

bool PathServer::waitForRequests(const std::string& path, std::size_t count) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requestsFor(path) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // A request that arrives between the count and this wait has already sent its signal; the 5 ms
    // limit gets it counted soon all the same.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

void PathServer::serve(LoopbackConnection& connection) {
  for (;;) {
    const std::string request = connection.readRequest();
    if (request.empty()) return;
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::string path = requestPath(line);
    std::shared_ptr<const std::string> answer;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Logged before the wait, so that waitForRequests() sees a request whose answer is held.
      requestLines_.push_back(line);
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || held_.count(path) == 0; });
      if (stopping_) return;
      // Looked up after the wait, so an answer set during the hold is the one sent. The shared
      // pointer keeps that text alive for the send outside the lock, even if setAnswer() replaces
      // it.
      const auto found = answers_.find(path);
      if (found != answers_.end()) answer = found->second;
    }
    if (!connection.send(answer ? *answer : httpAnswer(404, "not here"))) return;
  }
}
