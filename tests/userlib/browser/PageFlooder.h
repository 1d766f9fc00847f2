#pragma once
// A local process that floods the browser server: on its own thread it holds `count` connections
// of one form, each stopped at one stage of a page's start, and re-opens every one the server ends
// (end of stream, reset, a close frame) as soon as it sees it. It never answers the server.
//
// Forms: a TCP connection that never sends its TLS hello; a TLS connection that never sends the
// upgrade request; a websocket that never sends the session's Ack; one that sent the Ack and never the
// AckAckAck; a session that is established and then says nothing. Every connection comes from
// `source` (by default 127.0.0.2, as the browser server's flood tests' pages do).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/modules/WsTestClient.h"

namespace browser_test {

constexpr const char* kFloodPeerAddress = "127.0.0.2";

// A plain TCP connection from `source` to 127.0.0.1:port (-1 when it fails).
inline int connectFromFloodPeer(std::uint16_t port, const char* source = kFloodPeerAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class PageFlooder {
 public:
  enum class Form { kSilentTcp, kTlsWithoutUpgrade, kUpgradedWithoutAck, kAckWithoutAckAckAck, kIdleSession };

  // `origin`: an allowed origin of the server (the forms past the upgrade need one).
  PageFlooder(std::uint16_t port, Form form, std::size_t count, std::string origin, std::string name,
              std::string source = kFloodPeerAddress)
      : port_(port), form_(form), count_(count), origin_(std::move(origin)), name_(std::move(name)), source_(std::move(source)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PageFlooder() { stop(); }
  PageFlooder(const PageFlooder&) = delete;
  PageFlooder& operator=(const PageFlooder&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The connections held at the stage of the form now, and how many the server ended so far.
  std::size_t held() const { return held_.load(); }
  std::size_t ended() const { return ended_.load(); }

 private:
  struct Holder {
    int fd = -1;  // the silent form's
    std::unique_ptr<WsTestClient> client;
    int descriptor() const { return client ? client->descriptor() : fd; }
    // Whether the server ended the connection or sent something: the wait is over.
    bool ended(short events) const {
      if (!client) return events != 0;
      return (events & (POLLHUP | POLLERR | POLLRDHUP)) != 0 || ((events & POLLIN) != 0 && client->serverSpoke());
    }
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
    Holder() = default;
    Holder(Holder&& other) noexcept : fd(other.fd), client(std::move(other.client)) { other.fd = -1; }
    Holder& operator=(Holder&& other) noexcept {
      std::swap(fd, other.fd);
      std::swap(client, other.client);
      return *this;
    }
  };

  // One connection at the form's stage; false when the server ended it on the way.
  bool open(Holder& holder) {
    if (form_ == Form::kSilentTcp) {
      holder.fd = connectFromFloodPeer(port_, source_.c_str());
      return holder.fd >= 0;
    }
    holder.client = std::make_unique<WsTestClient>();
    WsTestClient& client = *holder.client;
    if (!client.connect(port_, source_.c_str())) return false;
    if (form_ == Form::kTlsWithoutUpgrade) return true;
    if (client.upgrade({"Host: 127.0.0.1:" + std::to_string(port_), "Origin: " + origin_}) != 101) return false;
    if (form_ == Form::kUpgradedWithoutAck) return true;
    const std::string id = name_ + "-" + std::to_string(++opened_);
    if (!client.sendText(R"({"sessionid":")" + id + R"(","apiVersion":"1.6","provider":"websocket"})")) return false;
    WsTestClient::Frame active;
    if (!client.readFrame(active) || active.payload.find("session-active") == std::string::npos) return false;
    if (form_ == Form::kAckWithoutAckAckAck) return true;
    return client.sendText(
        R"({"type":"event","context":"ackackack","content":{"provider":"websocket","encryptionInfo":null}})");
  }

  void run() {
    std::vector<Holder> holders;
    while (!stopping_.load()) {
      while (holders.size() < count_ && !stopping_.load()) {
        Holder holder;
        if (open(holder)) {
          holders.push_back(std::move(holder));
        } else {
          ++ended_;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      held_ = holders.size();
      std::vector<pollfd> ready;
      for (const Holder& holder : holders) ready.push_back(pollfd{holder.descriptor(), POLLIN | POLLRDHUP, 0});
      const int found = ::poll(ready.data(), ready.size(), 5);
      std::vector<Holder> kept;
      for (std::size_t i = 0; i < holders.size(); ++i) {
        // Whatever the server sends or does next ends the connection's wait: it is re-opened.
        if (found > 0 && holders[i].ended(ready[i].revents)) {
          ++ended_;
          continue;
        }
        kept.push_back(std::move(holders[i]));
      }
      holders.swap(kept);
    }
  }

  const std::uint16_t port_;
  const Form form_;
  const std::size_t count_;
  const std::string origin_;
  const std::string name_;
  const std::string source_;
  std::size_t opened_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> ended_{0};
  std::thread thread_;
};

}  // namespace browser_test
