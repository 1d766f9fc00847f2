/*
 * Runs a small HTTP CONNECT proxy on a loopback port that tunnels, refuses or blindly forwards
 * connections, and records what tests need to see of the client's side. An acceptor thread starts
 * a session thread per client; serve reads the head, routeOf turns it into a local port, and relay
 * moves bytes both ways until a side closes or both fall idle. received_ and ended_ are shared
 * under mutex_. One pipe wakes the polling threads at shutdown, so the destructor can join them
 * before it closes the descriptors they use.
 */
#include "tests/support/TunnelProxy.h"

#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// send may take just part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the test program.
bool sendAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "Connection established";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    default: return "Refused";
  }
}

}  // namespace

TunnelProxy::TunnelProxy(int answerStatus, std::uint16_t forwardPort)
    : TunnelProxy(Route(), Journal(), std::chrono::seconds(10), answerStatus, forwardPort) {}

// Here the answer is fixed at 200 and the route alone decides: a port of 0 from it becomes a 403
// in serve.
TunnelProxy::TunnelProxy(Route route, Journal journal, std::chrono::milliseconds idle)
    : TunnelProxy(std::move(route), std::move(journal), idle, 200, 0) {}

TunnelProxy::TunnelProxy(Route route, Journal journal, std::chrono::milliseconds idle, int answerStatus,
                         std::uint16_t forwardPort)
    : answerStatus_(answerStatus),
      forwardPort_(forwardPort),
      route_(std::move(route)),
      journal_(std::move(journal)),
      idleMs_(static_cast<int>(idle.count())) {
  listener_ = listenLoopback(64, port_);
  if (listener_ < 0) throw std::runtime_error("TunnelProxy: cannot listen");
  int wake[2];
  if (::pipe(wake) != 0) throw std::runtime_error("TunnelProxy: no pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // The thread starts last, because acceptLoop uses the listener and the wake pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TunnelProxy::~TunnelProxy() {
  stopping_ = true;
  (void)!::write(wakeWrite_, "x", 1);
  // The acceptor is joined first: it is the thread that adds to sessions_, so the loop below walks
  // a vector that no longer changes.
  acceptor_.join();
  for (auto& session : sessions_) session.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::vector<std::string> TunnelProxy::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Counts sessions that have ended, not those accepted, so on true at least count clients have been
// served to the end. Gives up with false after ten seconds.
bool TunnelProxy::waitForConnections(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_ >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void TunnelProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    sessions_.emplace_back([this, client] { serve(client); });
  }
}

// Waits up to ten seconds for fd; a timeout, a poll error and shutdown all give false. A closed
// peer counts as readable, and the recv that follows then reports the end.
bool TunnelProxy::readable(int fd) const {
  // The wake pipe stays readable once the destructor wrote to it, so every session ends at once.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  return ::poll(fds, 2, 10000) > 0 && fds[1].revents == 0;
}

void TunnelProxy::serve(int client) {
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The session keeps an index, not a reference, since another session's emplace_back may move
    // the strings. Slots follow the order in which sessions get here.
    index = received_.size();
    received_.emplace_back();
  }
  // In this mode no CONNECT is expected: the bytes go to forwardPort_ as they come, and the
  // client's side is recorded from the first one.
  if (answerStatus_ == FORWARD) {
    const int server = connectLoopback(forwardPort_);
    if (server >= 0) {
      relay(client, server, index);
      ::close(server);
    }
    ::close(client);
    std::lock_guard<std::mutex> lock(mutex_);
    ++ended_;
    return;
  }
  std::string head;
  char buffer[4096];
  // The CONNECT head, byte by byte, so that nothing after its blank line is taken.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!readable(client) || ::recv(client, buffer, 1, 0) != 1) break;
    head += buffer[0];
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_[index] = head;
  }
  const std::uint16_t forwardTo = routeOf(head);
  // Called on the session's thread without mutex_ held, so a journal may be entered by several
  // sessions at once.
  if (journal_) journal_(head.substr(0, head.find("\r\n")), forwardTo);
  // A 200 needs a port to go to, otherwise it turns into 403. Any other configured status is sent
  // whatever the target: with 407 even a valid "CONNECT a:443" gets 407.
  const int status = forwardTo == 0 && answerStatus_ == 200 ? 403 : answerStatus_;
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\nContent-Length: 0\r\n\r\n";
  if (status == 200) {
    const int server = connectLoopback(forwardTo);
    // The 200 goes out once the server side is connected; if that connection fails, the client is
    // closed without an answer.
    if (server >= 0 && sendAll(client, answer.data(), answer.size())) relay(client, server);
    if (server >= 0) ::close(server);
  } else {
    sendAll(client, answer.data(), answer.size());
    // Whatever follows a refusal is recorded: a client that starts TLS anyway shows up here.
    for (;;) {
      if (!readable(client)) break;
      const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      received_[index].append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(client);
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted after the last write to received_, so a test that has waited for this session finds
  // its record complete.
  ++ended_;
}

std::uint16_t TunnelProxy::routeOf(const std::string& head) const {
  // "CONNECT <host>:<port> HTTP/1.1"
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (line.rfind("CONNECT ", 0) != 0 || second == std::string::npos) return 0;
  const std::string target = line.substr(first + 1, second - first - 1);
  // The last colon is taken, so "[::1]:443" splits into "[::1]" and "443".
  const auto colon = target.rfind(':');
  // The difference counts the colon plus the digits: ":65535" is 6 and passes, a sixth digit makes
  // 7 and is refused. That also keeps named far from overflowing.
  if (colon == std::string::npos || colon + 1 == target.size() || target.size() - colon > 6) return 0;
  unsigned long named = 0;
  for (std::size_t i = colon + 1; i < target.size(); ++i) {
    if (target[i] < '0' || target[i] > '9') return 0;
    named = named * 10 + static_cast<unsigned long>(target[i] - '0');
  }
  if (named == 0 || named > 65535) return 0;
  if (route_) return route_(target.substr(0, colon), static_cast<std::uint16_t>(named));
  return forwardPort_ ? forwardPort_ : static_cast<std::uint16_t>(named);
}

// Copies between the two sockets until either closes or fails, nothing arrives for idleMs_, or
// shutdown. Bytes from the client are added to received_[record]; SIZE_MAX means no recording.
void TunnelProxy::relay(int client, int server, std::size_t record) {
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 3, idleMs_) <= 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also go on to recv, whose result of 0 or less ends the relay;
      // otherwise poll would keep returning at once for a dead socket.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (n > 0 && i == 0 && record != SIZE_MAX) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_[record].append(buffer, static_cast<std::size_t>(n));
      }
      // 1 - i is the opposite socket. A close on one side ends both directions.
      if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}
