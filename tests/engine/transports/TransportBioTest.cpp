// The "tcp_transport" BIO: reads and writes with the engine's retry convention, the end of file, the
// close flag and the hard close, the control commands, the generic operations by method name, and
// the text of socket addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/sock_pair.h"
#include "engine/platform/sock_service.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/sockaddr_text.h"
#include "tests/engine/support/EngineThreads.h"

namespace {

// F_GETFD fails on a closed descriptor and changes nothing on an open one. It tests the number
// only, so a number that has been reused for another file counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The stored error is a code that combines number and kind; this takes the number out so that it
// compares directly with the ERR_ constants.
int32_t last_socket_error() { return err_number(err_get_last(ERR_KIND_SOCKET)); }

// A connected pair of sockets; the BIO gets the first, the test keeps the second as the peer.
class TransportBioTcp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sock_pair_create(pair_), 0); }
  // The scripted functions are removed first because they point to a Script on the stack of a
  // finished test. Sockets are then closed only if they are still open, since some tests let the
  // BIO close them.
  void TearDown() override {
    bio_tcp_set_socket_io(nullptr);
    for (int fd : pair_)
      if (fd >= 0 && is_open(fd)) close(fd);
  }
  int local() const { return pair_[0]; }
  int peer() const { return pair_[1]; }

  // -1 means that there is nothing to close. A test whose BIO has closed a socket writes -1 here,
  // so that TearDown cannot close an unrelated descriptor that was given the same number.
  int32_t pair_[2] = {-1, -1};
};

TEST_F(TransportBioTcp, MethodIsMadeOnceWithADescriptorSourceSinkType) {
  std::vector<const BIO_METHOD*> methods(8);
  std::vector<std::thread> threads;
  // Eight threads ask for the method at the same time, each storing into its own element, so no
  // lock is needed. The pointers are compared only after the joins.
  for (auto& method : methods) threads.emplace_back([&method] { method = bio_tcp_transport_method(); });
  for (auto& t : threads) t.join();
  for (const auto* method : methods) EXPECT_EQ(method, methods[0]);

  BIO* bio = bio_tcp_transport_new(local(), BIO_NOCLOSE);
  ASSERT_NE(bio, nullptr);
  EXPECT_STREQ(BIO_method_name(bio), "tcp_transport");
  // 0x500 joins OpenSSL's descriptor bit, 0x100, and source/sink bit, 0x400. The low byte holds
  // the index of the type.
  EXPECT_EQ(BIO_method_type(bio) & 0x500, 0x500);
  EXPECT_GT(BIO_method_type(bio) & 0xFF, 0) << "a new BIO index";
  EXPECT_EQ(BIO_get_init(bio), 1);
  BIO_free(bio);
}

TEST_F(TransportBioTcp, ReadsWritesAndPutsThroughTheSocket) {
  BIO* bio = bio_tcp_transport_new(local(), BIO_NOCLOSE);
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(BIO_write(bio, "hello", 5), 5);
  ASSERT_EQ(BIO_puts(bio, " world"), 6);
  char buffer[32] = {};
  // Both writes have returned, so one recv finds 5 + 6 = 11 bytes queued. The buffer was zeroed,
  // which supplies the terminator for the string comparison.
  ASSERT_EQ(recv(peer(), buffer, sizeof buffer, 0), 11);
  EXPECT_STREQ(buffer, "hello world");

  ASSERT_EQ(send(peer(), "abc", 3, 0), 3);
  int32_t pending = 0;
  // The count comes back both as the result and through the pointer, and asking consumes nothing:
  // the read below still gets all 3 bytes.
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, &pending), 3);
  EXPECT_EQ(pending, 3);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  BIO_free(bio);
  EXPECT_TRUE(is_open(local())) << "close flag 0 leaves the socket open";
}

TEST_F(TransportBioTcp, WouldBlockSetsReadRetryAndEndOfFileDoesNot) {
  // The peer has sent nothing, so on a blocking socket the first read would wait instead of
  // returning -1.
  ASSERT_EQ(fcntl(local(), F_SETFL, O_NONBLOCK), 0);
  BIO* bio = bio_tcp_transport_new(local(), BIO_NOCLOSE);
  char buffer[8];
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_read(bio));
  EXPECT_EQ(last_socket_error(), ERR_WSAEWOULDBLOCK);

  shutdown(peer(), SHUT_WR);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 0);
  EXPECT_FALSE(BIO_should_retry(bio)) << "a read of 0 without an error is the end of file";
  // The would-block number left by the earlier read must be gone, otherwise a caller could take
  // the end of file for a retry.
  EXPECT_EQ(last_socket_error(), 0);
  BIO_free(bio);
}

// A scripted transport: each call takes the next {result, error} pair.
struct Script {
  // Each pair is the result to return and the error number to report with it. Reads and writes
  // draw from the same list, so its order must match the order of the calls.
  std::vector<std::pair<long, int32_t>> steps;
  size_t next = 0;
  static long call(void* user, int32_t, int32_t* error) {
    auto* script = static_cast<Script*>(user);
    // at() throws once the list is used up, so a transport call that the test did not plan for
    // fails it.
    const auto step = script->steps.at(script->next++);
    *error = step.second;
    return step.first;
  }
  // The buffer is left untouched; a positive result only claims that bytes arrived, so the tests
  // check counts and flags but not contents.
  static long recv(void* user, int32_t socket, void*, int32_t, int32_t* error) { return call(user, socket, error); }
  static long send(void* user, int32_t socket, const void*, int32_t, int32_t* error) {
    return call(user, socket, error);
  }
};

TEST_F(TransportBioTcp, RetryFlagsFollowTheSocketError) {
  // The error number decides on a retry, not the result: 0 with would-block is retried, while 0
  // with no error is the end of file and -1 with a connection reset is final.
  const struct {
    long result;
    int32_t error;
    bool retry;
  } cases[] = {
      {-1, ERR_WSAEWOULDBLOCK, true}, {-1, ERR_RT_EINPROGRESS, true}, {-1, ERR_RT_ENOTCONN, true},
      {0, ERR_WSAEWOULDBLOCK, true},  {-1, ERR_WSAECONNRESET, false}, {0, 0, false},
      {7, 0, false},
  };
  Script script;
  // The seven cases are queued twice: steps 0 to 6 feed the read loop and steps 7 to 13 the write
  // loop.
  for (const auto& c : cases) script.steps.push_back({c.result, c.error});
  for (const auto& c : cases) script.steps.push_back({c.result, c.error});
  const bio_tcp_socket_io io{Script::recv, Script::send, &script};
  bio_tcp_set_socket_io(&io);
  BIO* bio = bio_tcp_transport_new(local(), BIO_NOCLOSE);
  char buffer[8];
  for (const auto& c : cases) {
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), c.result);
    EXPECT_EQ(BIO_should_retry(bio) != 0, c.retry) << "read, error " << c.error;
    EXPECT_EQ(BIO_should_read(bio) != 0, c.retry);
    EXPECT_EQ(last_socket_error(), c.error);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(BIO_write(bio, "x", 1), c.result);
    EXPECT_EQ(BIO_should_retry(bio) != 0, c.retry) << "write, error " << c.error;
    // The same errors must raise the write flag here and the read flag above, since a caller picks
    // the direction to wait for from it.
    EXPECT_EQ(BIO_should_write(bio) != 0, c.retry);
  }
  BIO_free(bio);
}

TEST_F(TransportBioTcp, AFailureWithoutAnErrorNumberIsRetriedOnceThenAnError) {
  Script script;
  // One read uses up each step. Only the first two are failures without a reason in a row; the
  // later ones follow the reported error, the success and the would-block, and each of those
  // starts the count again.
  script.steps = {{-1, 0}, {-1, 0}, {-1, 0}, {5, 0}, {-1, 0}, {-1, ERR_WSAEWOULDBLOCK}, {-1, 0}};
  const bio_tcp_socket_io io{Script::recv, Script::send, &script};
  bio_tcp_set_socket_io(&io);
  BIO* bio = bio_tcp_transport_new(local(), BIO_NOCLOSE);
  char buffer[8];
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio)) << "first: retried";
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_FALSE(BIO_should_retry(bio)) << "second in a row: an error";
  // The script reported 0 here, so the BIO itself supplies this number; a final failure is not
  // left without a reason.
  EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio)) << "the count starts again after the error";
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 5);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio)) << "a success in between resets the count";
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio)) << "would block";
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio)) << "a failure with a reason in between resets the count";
  BIO_free(bio);
}

TEST_F(TransportBioTcp, ControlCommands) {
  BIO* bio = bio_tcp_transport_new(local(), BIO_CLOSE);
  EXPECT_EQ(BIO_get_close(bio), BIO_CLOSE);
  // Changing the flag from close to no-close keeps the socket open through BIO_free, and the
  // second half of the test needs it again.
  EXPECT_EQ(BIO_set_close(bio, BIO_NOCLOSE), 1);
  EXPECT_EQ(BIO_get_close(bio), BIO_NOCLOSE);
  EXPECT_EQ(BIO_flush(bio), 1);
  EXPECT_EQ(BIO_reset(bio), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DUP, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_EOF, 0, nullptr), 0) << "any other command";
  int socket = -1;
  EXPECT_EQ(BIO_get_fd(bio, &socket), local());
  EXPECT_EQ(socket, local());
  BIO_free(bio);
  EXPECT_TRUE(is_open(local()));

  // A BIO without a socket yet.
  BIO* empty = BIO_new(bio_tcp_transport_method());
  ASSERT_NE(empty, nullptr);
  // A BIO from BIO_new alone stays uninitialised until BIO_set_fd gives it a socket. Until then,
  // commands that need a descriptor answer -1.
  EXPECT_EQ(BIO_get_init(empty), 0);
  EXPECT_EQ(BIO_ctrl(empty, BIO_CTRL_PENDING, 0, nullptr), -1);
  EXPECT_EQ(BIO_get_fd(empty, nullptr), -1);
  EXPECT_EQ(bio_transport_wait_readable(empty, 0), -1);
  BIO_set_fd(empty, local(), BIO_NOCLOSE);
  EXPECT_EQ(BIO_get_init(empty), 1);
  EXPECT_EQ(BIO_get_fd(empty, nullptr), local());
  EXPECT_EQ(BIO_get_close(empty), BIO_NOCLOSE);
  // Taking another socket ends the owned one as freeing would.
  BIO_set_close(empty, BIO_CLOSE);
  // With this flag the old socket is closed inside the BIO_set_fd call, so the check can follow
  // directly and no shutdown service has to run.
  BIO_set_flags(empty, BIO_TRANSPORT_CLOSE_NOW);
  int32_t other[2];
  ASSERT_EQ(sock_pair_create(other), 0);
  // The close flag passed here belongs to the new socket and replaces the one set above, which is
  // why other[0] outlives BIO_free.
  BIO_set_fd(empty, other[0], BIO_NOCLOSE);
  EXPECT_FALSE(is_open(local()));
  pair_[0] = -1;
  BIO_free(empty);
  EXPECT_TRUE(is_open(other[0]));
  close(other[0]);
  close(other[1]);
}

TEST_F(TransportBioTcp, FreeingWithTheCloseFlagClosesAtOnceOrGracefully) {
  // Close at once: the descriptor is gone when BIO_free returns.
  BIO* hard = bio_tcp_transport_new(local(), BIO_CLOSE);
  BIO_set_flags(hard, BIO_TRANSPORT_CLOSE_NOW);
  BIO_free(hard);
  EXPECT_FALSE(is_open(local()));
  pair_[0] = -1;
  close(pair_[1]);
  pair_[1] = -1;

  // Graceful: the socket goes to the shutdown service, which sends the end of file, drains the peer
  // and closes the socket once the peer has closed too.
  engine_test::Registered self;
  // The service must be running before the BIO is freed, because the free only hands the socket
  // over to it.
  ASSERT_EQ(sock_service_init(), 1);
  int32_t pair[2];
  ASSERT_EQ(sock_pair_create(pair), 0);
  BIO* graceful = bio_tcp_transport_new(pair[0], BIO_CLOSE);
  BIO_free(graceful);
  char byte;
  EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0) << "the peer sees the end of file";
  EXPECT_TRUE(is_open(pair[0])) << "still draining";
  // The peer can still send after it has seen the end of file: only the sending side of the
  // drained socket has been shut down.
  ASSERT_EQ(send(pair[1], "late", 4, MSG_NOSIGNAL), 4);
  close(pair[1]);
  // The service closes the socket in its own time after the peer has gone, so the test polls for
  // it, and stops the service only once the close has been seen.
  EXPECT_TRUE(engine_test::poll_until([&] { return !is_open(pair[0]); }));
  sock_service_term();
}

TEST_F(TransportBioTcp, WaitsAndBlockingMode) {
  BIO* bio = bio_tcp_transport_new(local(), BIO_NOCLOSE);
  // The wait functions return 0 for ready, 1 for timed out and -1 for an error, so a plain truth
  // test would read them the wrong way round.
  EXPECT_EQ(bio_transport_wait_readable(bio, 0), 1) << "nothing to read: timed out";
  EXPECT_EQ(bio_transport_wait_writable(bio, 0), 0);
  ASSERT_EQ(send(peer(), "x", 1, 0), 1);
  // The byte is queued before the wait starts, so a timeout of -1 cannot hang here.
  EXPECT_EQ(bio_transport_wait_readable(bio, -1), 0);

  // The argument says whether to block, so 0 sets O_NONBLOCK and 1 clears it.
  EXPECT_EQ(bio_transport_set_blocking(bio, 0), 0);
  EXPECT_NE(fcntl(local(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(bio_transport_set_blocking(bio, 1), 0);
  EXPECT_EQ(fcntl(local(), F_GETFL) & O_NONBLOCK, 0);
  BIO_free(bio);
}

TEST(TransportBioGeneric, OtherMethodsAreRefusedWithInvalidArgument) {
  BIO* memory = BIO_new(BIO_s_mem());
  // A BIO of another method and a null pointer must both be refused in the same way.
  for (BIO* bio : {memory, static_cast<BIO*>(nullptr)}) {
    // The stored error is cleared before each call, so the number found afterwards comes from that
    // call and not from the one before.
    err_set_last(0, ERR_KIND_SOCKET);
    EXPECT_EQ(bio_transport_wait_readable(bio, 0), -1);
    EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
    err_set_last(0, ERR_KIND_SOCKET);
    EXPECT_EQ(bio_transport_wait_writable(bio, 0), -1);
    EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
    err_set_last(0, ERR_KIND_SOCKET);
    EXPECT_EQ(bio_transport_set_blocking(bio, 1), -1);
    EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
  }
  BIO_free(memory);
}

TEST(SockaddrText, WritesIpv4AndIpv6AndRefusesOtherFamilies) {
  char text[SOCKADDR_TEXT_SIZE];
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // The port is set but must not show up in the text, which holds the address alone.
  v4.sin_port = htons(443);
  inet_pton(AF_INET, "192.0.2.17", &v4.sin_addr);
  ASSERT_EQ(sockaddr_to_text(reinterpret_cast<sockaddr*>(&v4), text), 0);
  EXPECT_STREQ(text, "192.0.2.17");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // In full this is 2001:db8:0:0:5:0:0:1, with two zero runs of equal length. Only one may be
  // shortened to "::", and the expected text shortens the first.
  inet_pton(AF_INET6, "2001:db8::5:0:0:1", &v6.sin6_addr);
  ASSERT_EQ(sockaddr_to_text(reinterpret_cast<sockaddr*>(&v6), text), 0);
  EXPECT_STREQ(text, "2001:db8::5:0:0:1");

  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  err_set_last(0, ERR_KIND_SOCKET);
  EXPECT_EQ(sockaddr_to_text(reinterpret_cast<sockaddr*>(&unix_address), text), -1);
  EXPECT_EQ(last_socket_error(), ERR_RT_EAFNOSUPPORT);
  // A null address gives the same -1 as an unsupported family, so it may be passed without a
  // check.
  EXPECT_EQ(sockaddr_to_text(nullptr, text), -1);
}

}  // namespace
