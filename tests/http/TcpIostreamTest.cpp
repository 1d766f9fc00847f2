/*
 * Checks the buffering between a stream and its device, then the stream's connection states over
 * loopback sockets. The buffer tests use a scripted device that records the size of each read and
 * the bytes of each write, so they can tell a direct transfer from one that went through the
 * buffer. The connection tests follow a stream from not connected, through connect and use, to
 * release, failure or cancel; eof() marks the state without a usable connection, even where a
 * device is still set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "http/NetworkErrors.h"
#include "http/StreamBuffer.h"
#include "http/TcpSocket.h"
#include "http/TcpIostream.h"
#include "http/Url.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"

using namespace std::chrono_literals;

namespace {

// A device that hands out scripted read results and records every write.
class ScriptedDevice : public rest::net::socket_device {
 public:
  // Each entry is one arrival: a read never joins two entries, and an entry longer than the
  // caller's buffer is handed out over several reads.
  std::deque<std::string> reads;
  std::vector<std::string> writes;
  // The sizes asked for, not the bytes delivered.
  std::vector<std::size_t> readSizes;
  bool failWrites = false;
  int cancels = 0;

  void connect(std::shared_ptr<rest::net::end_point_t>) override {}
  std::int64_t write(const char* data, std::size_t length) override {
    if (failWrites) return -1;
    writes.emplace_back(data, length);
    return static_cast<std::int64_t>(length);
  }
  std::int64_t read(char* buffer, std::size_t size) override {
    readSizes.push_back(size);
    // An exhausted script answers as a socket with nothing more to give.
    if (reads.empty()) return -1;
    std::string& next = reads.front();
    const std::size_t count = std::min(size, next.size());
    // Copy before erase: next refers to the queue's own string, which shrinks by what was
    // delivered and leaves the queue once it is empty.
    next.copy(buffer, count);
    next.erase(0, count);
    if (next.empty()) reads.pop_front();
    return static_cast<std::int64_t>(count);
  }
  void cancel() override { ++cancels; }
  void close() override {}
  std::shared_ptr<rest::net::end_point_t> endPoint() override { return nullptr; }
  std::shared_ptr<socket_device> upgrade(const std::string&) override { return nullptr; }
  int reuseStatus() override { return 0; }
  void setTimeout(int) override {}
  void handshake() override {}
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setConnectTimeout(std::chrono::milliseconds) override {}
};

TEST(StreamBuffer, ReadDeliversBufferedBytesThenReadsTheRest) {
  auto device = std::make_shared<ScriptedDevice>();
  device->reads = {"ab", "cdefghijkl"};
  rest::net::tcp_iostream stream;
  stream.setDevice(device);
  EXPECT_EQ(stream.get(), 'a');  // "b" stays buffered
  char buffer[10];
  // Takes the buffered "b" and then 9 of the 10 characters of the second piece, which leaves "l".
  stream.read(buffer, sizeof buffer);
  EXPECT_EQ(stream.gcount(), 10);
  EXPECT_EQ(std::string(buffer, 10), "bcdefghijk");
  // What the read did not take stays buffered.
  EXPECT_EQ(stream.get(), 'l');
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(stream.eof());
}

TEST(StreamBuffer, LargeReadsGoStraightToTheCaller) {
  auto device = std::make_shared<ScriptedDevice>();
  device->reads = {std::string(10000, 'x')};
  // The buffer holds 4096 bytes and the read below wants 10000. One recorded device read of 10000
  // shows that the bytes did not pass through the buffer in parts.
  rest::net::stream_buffer buffer(device, 4096);
  std::vector<char> target(10000);
  EXPECT_EQ(buffer.sgetn(target.data(), 10000), 10000);
  EXPECT_EQ(device->readSizes, std::vector<std::size_t>{10000});
  // A device that has nothing more: 0 delivered, never a negative count.
  EXPECT_EQ(buffer.sgetn(target.data(), 10), 0);
}

TEST(StreamBuffer, SmallWritesCollectAndLargeOnesGoStraight) {
  auto device = std::make_shared<ScriptedDevice>();
  rest::net::tcp_iostream stream;
  stream.setDevice(device);
  // Four insertions reach the device as one write, and not before the flush.
  stream << "GET " << "/x" << " HTTP/1.1\r\n" << "host: h\r\n\r\n";
  EXPECT_TRUE(device->writes.empty());
  stream.flush();
  ASSERT_EQ(device->writes.size(), 1u);
  EXPECT_EQ(device->writes[0], "GET /x HTTP/1.1\r\nhost: h\r\n\r\n");

  // The put area holds 4095 bytes: the 4096th character flushes all of them with it.
  device->writes.clear();
  for (int i = 0; i < 4096; ++i) stream.put('y');
  ASSERT_EQ(device->writes.size(), 1u);
  EXPECT_EQ(device->writes[0].size(), 4096u);

  device->writes.clear();
  stream << "head";
  const std::string body(10000, 'b');
  // The buffered "head" has to go out before the large body, or the bytes would change order; the
  // body then follows in a write of its own.
  stream.write(body.data(), static_cast<std::streamsize>(body.size()));
  ASSERT_EQ(device->writes.size(), 2u);
  EXPECT_EQ(device->writes[0], "head");
  EXPECT_EQ(device->writes[1], body);

  // A write the device refuses is an error of its own, not only a stream mark.
  device->failWrites = true;
  // This only fills the buffer, so the device's refusal comes to light in the flush. The flush
  // throws and also leaves the stream bad.
  stream << "z";
  EXPECT_EQ(errorOf<rest::net::network_error>([&] { stream.flush(); }),
            "Network error: the connection ended while sending");
  EXPECT_TRUE(stream.bad());
}

TEST(TcpIostream, NewStreamIsNotConnectedAndUpgradeWithoutDeviceOnlyLogs) {
  LineCapture capture;
  logger::get_logger("tcp_iostream")->set_level(logger::trace);
  rest::net::tcp_iostream stream;
  EXPECT_TRUE(stream.eof());
  EXPECT_EQ(stream.device(), nullptr);
  stream.upgradeToTls("h");
  EXPECT_TRUE(capture.hasLineEndingWith("cannot upgrade to ssl because socket is null"));
  EXPECT_EQ(stream.device(), nullptr);
}

TEST(TcpIostream, RequestAndResponseOverAPlainConnection) {
  LoopbackServer server(LoopbackServer::answers({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  rest::net::tcp_iostream stream;
  stream.connect(rest::url::fromString(server.url("/x")));
  EXPECT_TRUE(stream.good());
  stream.setTimeout(5);
  stream << "GET /x HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n" << std::flush;
  std::string line;
  std::getline(stream, line);
  EXPECT_EQ(line, "HTTP/1.1 200 OK\r");
  // A plain connection stays after a response the server keeps it for, and goes after one it ends.
  auto device = stream.device();
  // The argument tells whether the server ends the connection: false keeps the same device in
  // place, true closes it.
  stream.releaseAfterResponse(false);
  EXPECT_EQ(stream.device(), device);
  EXPECT_FALSE(stream.eof());
  stream.releaseAfterResponse(true);
  EXPECT_TRUE(stream.eof());
  char byte;
  // The pointer taken earlier still reaches the released device, and its read fails: the release
  // ended the connection itself, not just the stream's use of it.
  EXPECT_EQ(device->read(&byte, 1), -1);
  server.stop();
  EXPECT_EQ(server.received(0), "GET /x HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
}

TEST(TcpIostream, FailedConnectLeavesTheStreamNotConnected) {
  rest::net::tcp_iostream stream;
  // Relies on nothing listening on port 1 of the loopback address, so that the connect is refused.
  EXPECT_THROW(stream.connect(rest::url::fromString("http://127.0.0.1:1/")), rest::net::connection_error);
  EXPECT_TRUE(stream.eof());
  // The device stays set after the failure, so a non-null device does not mean a connected stream.
  ASSERT_NE(stream.device(), nullptr);
  char byte;
  EXPECT_EQ(stream.device()->read(&byte, 1), -1);
}

TEST(TcpIostream, CancelEndsABlockedStreamRead) {
  LoopbackServer server([](LoopbackConnection& c) { c.waitForStop(); });
  rest::net::tcp_iostream stream;
  stream.connect(rest::url::fromString(server.url()));
  std::thread canceller([&] {
    // Lets getline block first, so that the cancel has a waiting read to end.
    std::this_thread::sleep_for(50ms);
    stream.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_FALSE(std::getline(stream, line));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Needed before the scope ends: destroying a thread that was not joined terminates the process,
  // and the lambda uses the stream by reference.
  canceller.join();
}

TEST(TcpIostream, ConnectTimeoutReachesNewSockets) {
  rest::net::tcp_iostream stream;
  // Set while there is no socket yet, so the stream has to keep the value and hand it to the one
  // that connect creates.
  stream.setConnectTimeout(4321ms);
  LoopbackServer server([](LoopbackConnection& c) { c.waitForStop(); });
  stream.connect(rest::url::fromString(server.url()));
  auto socket = std::dynamic_pointer_cast<rest::net::tcp_socket>(stream.device());
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->connectTimeout(), 4321ms);
}

}  // namespace
