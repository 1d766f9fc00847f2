/*
 * Drives the plain TCP socket against real loopback peers, through connecting, time-outs,
 * cancelling, a peer's close or reset, and the hand-over to TLS. Where a peer accepts, its handler
 * decides how long the connection lives, so one that only waits keeps a client idle for as long as
 * a test needs. The cancel tests start the blocking call in a future, let it block, cancel from
 * the test thread and then wait with a bound. Elapsed times are held under that bound, which lies
 * well below the default time-outs.
 */
#include <gtest/gtest.h>

#include "tests/support/ErrorOf.h"
#include "tests/support/LoopbackSocket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "http/EndPoint.h"
#include "http/NetworkErrors.h"
#include "http/SslTcpSocket.h"
#include "http/TcpSocket.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"

using namespace std::chrono_literals;
using rest::net::tcp_socket;

namespace {

using Clock = std::chrono::steady_clock;

// "At once": far below every time-out in play, with room for slow sanitizer builds.
constexpr auto atOnce = 2s;

// The numeric address keeps name lookup out of the tests. A failed connect throws and so ends the
// calling test.
void connectTo(tcp_socket& socket, const LoopbackServer& server) {
  socket.connect(rest::net::resolve("127.0.0.1", server.port()));
}

// The handler neither reads nor sends and holds the connection open until the server stops, so a
// client's read finds nothing and its writes are never drained.
LoopbackServer silentServer() {
  return LoopbackServer([](LoopbackConnection& c) { c.waitForStop(); });
}

// A port on which nothing listens.
std::uint16_t closedPort() {
  // The port stays zero from the braces below, so bind lets the kernel pick a free one and
  // getsockname reads it back. Without a listen call, a connect to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A listener whose accept queue is full: a further connect stays pending.
class FullBacklog {
 public:
  // The listener comes first because it yields the port the filler connects to. Nothing here
  // accepts, so the filler's connection keeps its place in the queue.
  FullBacklog() {
    listener_ = listenLoopback(0, port_);
    filler_ = connectLoopback(port_);
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Both descriptors are closed by the destructor, so the object must outlive the connects it
  // holds up. The tests declare it before the socket for that reason.
  int listener_;
  int filler_;
  std::uint16_t port_;
};

TEST(Resolve, FirstIpv4AddressWithPort) {
  auto endPoint = rest::net::resolve("localhost", 8080);
  EXPECT_EQ(endPoint->address, "127.0.0.1");
  EXPECT_EQ(endPoint->host, "localhost");
  EXPECT_EQ(endPoint->service, "");
  ASSERT_NE(endPoint->addresses, nullptr);
  // The socket address holds the port in network byte order, hence the conversion before
  // comparing.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(endPoint->addresses->ai_addr)->sin_port), 8080);
  // No IPv4 address for these.
  EXPECT_EQ(errorOf<std::runtime_error>([] { rest::net::resolve("::1", 80); }), "could not resolve host");
  EXPECT_EQ(errorOf<std::runtime_error>([] { rest::net::resolve("", 80); }), "could not resolve host");
}

TEST(TcpSocket, ConnectFailures) {
  LineCapture capture;
  // Opens the logger fully, so that the lines checked below reach the capture whatever their
  // level.
  logger::get_logger("tcp_socket")->set_level(logger::trace);
  tcp_socket noEndPoint;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { noEndPoint.connect(nullptr); }), "The endpoint is null");
  EXPECT_TRUE(capture.hasLineEndingWith("invalid endpoint: "));

  tcp_socket refused;
  EXPECT_EQ(errorOf<rest::net::connection_error>(
                [&] { refused.connect(rest::net::resolve("127.0.0.1", closedPort())); }),
            "Connection failed: cannot connect socket for endpoint: 127.0.0.1 Error: Connection refused (111)");
  EXPECT_TRUE(capture.hasLineEndingWith("cannot connect socket for endpoint: 127.0.0.1"));
  // A failed connect cancels the socket.
  EXPECT_TRUE(refused.cancelled());
  char byte;
  // Reading from the cancelled socket returns -1 instead of throwing.
  EXPECT_EQ(refused.read(&byte, 1), -1);
}

TEST(TcpSocket, ConnectTimesOutAsSet) {
  FullBacklog backlog;
  tcp_socket socket;
  EXPECT_EQ(socket.connectTimeout(), 21s);
  socket.setConnectTimeout(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(errorOf<rest::net::connection_error>(
                [&] { socket.connect(rest::net::resolve("127.0.0.1", backlog.port())); }),
            "Connection failed: cannot connect socket for endpoint: 127.0.0.1 Error: Connection timed out (110)");
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that the connect really waited; the upper one shows that 50 ms replaced
  // the default of 21 s.
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, atOnce);
}

TEST(TcpSocket, CancelEndsAPendingConnect) {
  FullBacklog backlog;
  tcp_socket socket;
  auto connecting = std::async(std::launch::async, [&] {
    return errorOf<rest::net::connection_error>(
        [&] { socket.connect(rest::net::resolve("127.0.0.1", backlog.port())); });
  });
  // Gives the other thread time to enter the connect. Its time-out is still 21 s, so an end within
  // 2 s comes from the cancel.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  socket.cancel();
  // If this fails, the future from std::async still joins its thread when destroyed, before the
  // socket and the backlog declared above it go.
  ASSERT_EQ(connecting.wait_for(atOnce), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, atOnce);
  EXPECT_EQ(connecting.get(),
            "Connection failed: cannot connect socket for endpoint: 127.0.0.1 Error: Operation canceled (125)");
}

TEST(TcpSocket, ReadTimeoutDefaultsAndIdleRead) {
  LoopbackServer server = silentServer();
  tcp_socket socket;
  EXPECT_EQ(socket.readTimeout(), 10s);
  // The plain number counts as seconds and shows up as the read time-out.
  socket.setTimeout(60);
  EXPECT_EQ(socket.readTimeout(), 60s);
  connectTo(socket, server);
  socket.setReadTimeout(50ms);
  char buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, atOnce);
  // Asking for zero bytes gives 0 and not -1, even right after a read that timed out.
  EXPECT_EQ(socket.read(buffer, 0), 0);
}

TEST(TcpSocket, CancelFromAnotherThreadWakesABlockedRead) {
  LoopbackServer server = silentServer();
  tcp_socket socket;
  connectTo(socket, server);  // default read time-out: 10 s
  auto reading = std::async(std::launch::async, [&] {
    char buffer[16];
    return socket.read(buffer, sizeof buffer);
  });
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  socket.cancel();
  // A read that times out gives -1 too, so only the bound tells the cancel apart: 2 s against 10
  // s.
  ASSERT_EQ(reading.wait_for(atOnce), std::future_status::ready);
  EXPECT_EQ(reading.get(), -1);
  // Every later read fails at once; a second cancel changes nothing.
  socket.cancel();
  char buffer[16];
  EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
  EXPECT_EQ(socket.write("x", 1), -1);
  EXPECT_LT(Clock::now() - start, atOnce);
  EXPECT_NE(socket.handle(), -1);  // cancel does not close the handle
}

TEST(TcpSocket, CancelFromAnotherThreadWakesABlockedWrite) {
  LoopbackServer server = silentServer();  // never reads: the send buffers fill up
  tcp_socket socket;
  connectTo(socket, server);
  // 64 << 20 is 67,108,864 bytes, meant to be far more than the buffers of both ends take, so the
  // write has to block.
  const std::string big(64 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return socket.write(big.data(), big.size()); });
  // Here the time-out is the wanted result: it proves the write is blocked before the cancel.
  ASSERT_EQ(writing.wait_for(200ms), std::future_status::timeout);
  socket.cancel();
  ASSERT_EQ(writing.wait_for(atOnce), std::future_status::ready);
  EXPECT_EQ(writing.get(), -1);
}

TEST(TcpSocket, PeerThatClosedGivesMinusOne) {
  LoopbackServer server([](LoopbackConnection& c) { c.send("abc"); });  // then closes
  tcp_socket socket;
  connectTo(socket, server);
  char buffer[16];
  EXPECT_EQ(socket.read(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // The end of the stream is reported as -1, not as the 0 that recv gives, and stays so on later
  // reads.
  EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
  EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
}

TEST(TcpSocket, WriteAndReadRoundTrip) {
  LoopbackServer server([](LoopbackConnection& c) {
    const std::string got = c.readUntil("\n");
    c.send("echo:" + got);
  });
  tcp_socket socket;
  connectTo(socket, server);
  EXPECT_EQ(socket.write("hello\n", 6), 6);
  char buffer[32];
  std::string answer;
  // TCP may deliver the answer in pieces, so reads are joined up to 11 bytes: 5 for "echo:" and 6
  // for "hello\n".
  while (answer.size() < 11) {
    const auto count = socket.read(buffer, sizeof buffer);
    ASSERT_GT(count, 0);
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(answer, "echo:hello\n");
  server.stop();
  EXPECT_EQ(server.received(0), "hello\n");
}

TEST(TcpSocket, WritingToAClosedPeerIsAnErrorNotSigpipe) {
  // The reset comes only once the connect is done (stop wakes the handler), never during it.
  LoopbackServer server([](LoopbackConnection& c) {
    c.waitForStop();
    c.reset();
  });
  tcp_socket socket;
  connectTo(socket, server);
  // The kernel can complete a connect before the server accepts it, so wait until the server has
  // counted the connection before stopping it.
  ASSERT_TRUE(server.waitForConnections(1));
  server.stop();  // joins the handler: the peer has reset the connection
  const std::string chunk(65536, 'x');
  std::string error = "no exception";
  // Early sends may still succeed, so up to 100 chunks are tried. The loop relies on errorOf
  // giving exactly this text when nothing is thrown.
  for (int i = 0; i < 100 && error == "no exception"; ++i)
    error = errorOf<rest::net::network_error>([&] { socket.write(chunk.data(), chunk.size()); });
  EXPECT_TRUE(error == "Network error: Broken pipe (32)" || error == "Network error: Connection reset by peer (104)")
      << error;
  // The failed send leaves the socket as it is, so that an answer that came before the reset can
  // still be read; further sends fail too.
  EXPECT_FALSE(socket.cancelled());
  EXPECT_THROW(socket.write(chunk.data(), chunk.size()), rest::net::network_error);
}

TEST(TcpSocket, UpgradeHandsTheConnectionOver) {
  LoopbackServer server = silentServer();
  auto plain = std::make_shared<tcp_socket>();
  connectTo(*plain, server);
  // An unusual value, so that finding it on the TLS socket shows it was carried over.
  plain->setReadTimeout(1234ms);
  const int handle = plain->handle();
  // The server never answers, so the upgrade returns without a completed TLS handshake.
  auto tls = std::dynamic_pointer_cast<rest::net::ssl_tcp_socket>(plain->upgrade("localhost"));
  ASSERT_TRUE(tls);
  EXPECT_EQ(plain->handle(), -1);
  EXPECT_EQ(tls->handle(), handle);
  EXPECT_EQ(tls->readTimeout(), 1234ms);
  EXPECT_EQ(tls->host(), "localhost");
  EXPECT_EQ(tls->reuseStatus(), -1);
  EXPECT_EQ(plain->reuseStatus(), 0);
  EXPECT_EQ(tls->upgrade("other"), tls);
  plain.reset();  // does not close the handed-over connection
  // fcntl gives -1 for a closed descriptor, so this shows both that it is open and that
  // close-on-exec is set.
  EXPECT_EQ(::fcntl(handle, F_GETFD), FD_CLOEXEC);
}

TEST(TcpSocket, ErrorText) { EXPECT_EQ(tcp_socket::errorText(111), "Connection refused (111)"); }

}  // namespace
