#pragma once
// A scripted in-memory connection for the tests and fuzz targets that read HTTP from a connection
// stream: the peer sends the given bytes in the given pieces (as a socket would hand them over), then
// closes; writes are taken and dropped. upgrade() hands over to `upgraded` (the TLS side of a
// tunnel), or to a connection that sends nothing, whose handshake does nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "http/SocketDevice.h"

class ScriptedDevice : public rest::net::socket_device {
 public:
  explicit ScriptedDevice(std::deque<std::string> pieces, std::shared_ptr<ScriptedDevice> upgraded = nullptr)
      : pieces_(std::move(pieces)), upgraded_(std::move(upgraded)) {}

  std::int64_t read(char* buffer, std::size_t size) override {
    if (size == 0) return 0;
    if (pieces_.empty()) return -1;  // the peer closed the connection
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(size, piece.size());
    piece.copy(buffer, n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    return static_cast<std::int64_t>(n);
  }
  std::int64_t write(const char*, std::size_t length) override { return static_cast<std::int64_t>(length); }
  void connect(std::shared_ptr<rest::net::end_point_t>) override {}
  void cancel() override { pieces_.clear(); }
  void close() override {}
  std::shared_ptr<rest::net::end_point_t> endPoint() override { return nullptr; }
  std::shared_ptr<rest::net::socket_device> upgrade(const std::string&) override {
    upgradedCalls_++;
    return upgraded_ ? upgraded_ : std::make_shared<ScriptedDevice>(std::deque<std::string>{});
  }
  int reuseStatus() override { return -1; }
  void setTimeout(int) override {}
  void handshake() override {}
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setConnectTimeout(std::chrono::milliseconds) override {}

  int upgradedCalls() const { return upgradedCalls_; }

 private:
  std::deque<std::string> pieces_;
  std::shared_ptr<ScriptedDevice> upgraded_;
  int upgradedCalls_ = 0;
};
