#pragma once
// A TCP connection to one IPv4 end point. Reads wait at most the read time-out; connects wait at most
// the connect time-out; every wait also watches a private cancel handle, so cancel() from another thread
// ends it at once and every later read and write fails at once. A receive error cancels the socket and
// throws rest::net::network_error; a send error throws it without cancelling, so that an answer the
// server sent before it ended the connection can still be read.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/SocketDevice.h"
#include "logging/Logger.h"
#include "platform/CancelHandle.h"
#include "platform/SocketWait.h"

namespace rest {
namespace net {

class tcp_socket : public socket_device {
 public:
  static constexpr std::chrono::milliseconds defaultReadTimeout{10000};
  // The system connect time-out of the platform the client was first written for.
  static constexpr std::chrono::milliseconds defaultConnectTimeout{21000};

  tcp_socket();
  ~tcp_socket() override;
  tcp_socket(const tcp_socket&) = delete;
  tcp_socket& operator=(const tcp_socket&) = delete;

  void connect(std::shared_ptr<end_point_t> endPoint) override;
  std::int64_t write(const char* data, std::size_t length) override;
  std::int64_t read(char* buffer, std::size_t size) override;
  void cancel() override;
  void close() override;
  std::shared_ptr<end_point_t> endPoint() override { return endPoint_; }
  std::shared_ptr<socket_device> upgrade(const std::string& host) override;
  int reuseStatus() override { return 0; }
  void setTimeout(int seconds) override { readTimeout_ = std::chrono::seconds(seconds); }
  void handshake() override {}
  void setReadTimeout(std::chrono::milliseconds timeout) override { readTimeout_ = timeout; }
  void setConnectTimeout(std::chrono::milliseconds timeout) override { connectTimeout_ = timeout; }
  // A cancel counts also when it came between reads.
  read_end lastReadEnd() const override { return cancelled() ? read_end::cancelled : lastReadEnd_.load(); }

  // Creates the handle and connects it to the stored end point.
  virtual void open();

  std::chrono::milliseconds readTimeout() const { return readTimeout_; }
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }
  int handle() const { return handle_; }
  bool cancelled() const { return cancelHandle_.signalled(); }

  // The system's text of a socket error number and the number: "Connection refused (111)".
  static std::string errorText(int code);

 protected:
  // Takes over a connected handle (the TLS socket).
  tcp_socket(int handle, std::shared_ptr<end_point_t> endPoint);

  // Waits for the handle with the cancel handle; a negative timeout waits without limit.
  platform::WaitResult wait(platform::WaitFor what, std::chrono::milliseconds timeout);
  // The read wait: true only when the handle is readable and no cancel came. Logs a failed poll;
  // otherwise records why the wait ended for lastReadEnd.
  bool waitForRead(std::chrono::milliseconds timeout);
  // Records why a read returns -1 and returns -1.
  std::int64_t endOfInput(read_end why) {
    lastReadEnd_ = why;
    return -1;
  }

  int handle_ = -1;
  std::shared_ptr<end_point_t> endPoint_;
  std::chrono::milliseconds readTimeout_ = defaultReadTimeout;
  std::chrono::milliseconds connectTimeout_ = defaultConnectTimeout;
  platform::CancelHandle cancelHandle_;
  std::atomic<read_end> lastReadEnd_{read_end::closed};
  LoggerPtr log_;
};

}  // namespace net
}  // namespace rest
