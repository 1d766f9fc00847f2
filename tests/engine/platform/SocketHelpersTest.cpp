// The socket layer's helpers: address texts, socket addresses, opening bound and host sockets, socket
// options and waits, socket pairs, and the name-resolution error mapping.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_ntop.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sock_pair.h"
#include "engine/platform/sockaddr_util.h"
#include "engine/platform/sys_handle.h"
#include "tests/support/PollUntil.h"

namespace {

// Gives the bare number of the socket kind's last error, without the kind that err_make_code would
// add, so that tests compare it directly with the ERR_WSA constants.
int32_t last_socket_error() { return err_number(err_get_last(ERR_KIND_SOCKET)); }
int32_t last_runtime_error() { return err_number(err_get_last(ERR_KIND_RUNTIME)); }

// The platform's inet_pton makes the bytes, so a fault in the engine's own parser cannot hide one
// in net_ntop. A null result becomes a text, because a std::string must not be built from a null
// pointer.
std::string ntop6(const char* text) {
  uint8_t bytes[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
  char out[NET_NTOP_MAX];
  const char* result = net_ntop(NET_FAMILY_IPV6, bytes, out, sizeof out);
  return result != nullptr ? result : "(null)";
}

// The text must be a valid dotted address, since inet_pton's answer is not looked at. Fields that
// are not set stay zero.
sockaddr_storage ipv4(const char* text, int port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}

// Scope and flow label are stored as given, without a byte order change: the tests need them only
// to differ between two addresses.
sockaddr_storage ipv6(const char* text, int port, uint32_t scope = 0, uint32_t flow = 0) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  a->sin6_scope_id = scope;
  a->sin6_flowinfo = flow;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return s;
}

// Takes an lvalue reference, so a temporary address cannot be passed: the storage has to outlive
// the call that reads or fills it.
sockaddr* sa(sockaddr_storage& s) { return reinterpret_cast<sockaddr*>(&s); }

// The value starts at -1 so that an option that could not be read is not mistaken for one that is
// off (0) or on (1).
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// The descriptor must be open: for a closed one fcntl answers -1, which has the FD_CLOEXEC bit set
// too.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Binds to the loopback address instead of only making a socket, because a system can hand out
// IPv6 sockets while no IPv6 address is configured. Port 0 keeps the probe from colliding with a
// port in use.
bool ipv6_available() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage any = ipv6("::1", 0);
  const bool ok = bind(fd, sa(any), sizeof(sockaddr_in6)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Each row goes from text to bytes and back to text. The expected form is lower case without
// leading zeros, so 0DB8 comes out as db8.
TEST(NetNtop, TextFormsOfAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:85a3:8d3:1319:8a2e:370:7348", "2001:db8:85a3:8d3:1319:8a2e:370:7348"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},    // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // equal runs: the first
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"abcd:ef01::", "abcd:ef01::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},  // IPv4-mapped
      {"::1.2.3.4", "::1.2.3.4"},            // six zero groups first
      {"::1:102:304", "::1:102:304"},        // five zero groups, not followed by ffff
      {"0:0:0:0:0:ffff:0:0", "::ffff:0.0.0.0"},
      {"1::ffff:1.2.3.4", "1::ffff:102:304"},  // a tail only after leading zeros
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntop6(c.in), c.out) << c.in;
    // The engine's own parser reads every text back to the same bytes.
    uint8_t parsed[16], expected[16];
    // An assertion, not an expectation: after a failed parse the bytes compared below would be
    // uninitialised.
    ASSERT_EQ(net_pton(NET_FAMILY_IPV6, c.out, parsed), 1) << c.out;
    inet_pton(AF_INET6, c.in, expected);
    EXPECT_EQ(std::memcmp(parsed, expected, 16), 0) << c.out;
  }

  // Three of the bytes are above 127, so printing them as signed values would show up as negative
  // numbers.
  const uint8_t v4[4] = {192, 168, 0, 255};
  char out[16];
  EXPECT_STREQ(net_ntop(NET_FAMILY_IPV4, v4, out, sizeof out), "192.168.0.255");
  const uint8_t zero[4] = {};
  EXPECT_STREQ(net_ntop(NET_FAMILY_IPV4, zero, out, sizeof out), "0.0.0.0");
}

// Both kinds of refusal answer null and leave their reason in the runtime kind's last error, not
// in the socket kind's.
TEST(NetNtop, RefusesOtherFamiliesAndShortBuffers) {
  const uint8_t v4[4] = {255, 255, 255, 255};
  char out[64];
  EXPECT_EQ(net_ntop(10, v4, out, sizeof out), nullptr);  // the platform's AF_INET6 is not the engine's
  EXPECT_EQ(last_runtime_error(), ERR_RT_EAFNOSUPPORT);
  EXPECT_EQ(net_ntop(NET_FAMILY_IPV4, v4, out, 15), nullptr);  // 15 characters and the NUL need 16
  EXPECT_EQ(last_runtime_error(), ERR_RT_ENOSPC);
  EXPECT_STREQ(net_ntop(NET_FAMILY_IPV4, v4, out, 16), "255.255.255.255");
  // The stated size of 16 was enough for this address one line earlier, so the null buffer is the
  // only reason left to refuse.
  EXPECT_EQ(net_ntop(NET_FAMILY_IPV4, v4, nullptr, 16), nullptr);
}

// The comparison tells equal (0) from different (-1) and gives no order. Port, host and family
// each make two addresses differ.
TEST(SockaddrUtil, CompareLengthPortAndAddress) {
  auto a = ipv4("10.1.2.3", 80), b = ipv4("10.1.2.3", 80), other_port = ipv4("10.1.2.3", 81),
       other_host = ipv4("10.1.2.4", 80);
  auto x = ipv6("fe80::1", 80, 1, 5), y = ipv6("fe80::1", 80, 2, 9), z = ipv6("fe80::2", 80);
  EXPECT_EQ(sockaddr_compare(sa(a), sa(b)), 0);
  EXPECT_EQ(sockaddr_compare(sa(a), sa(other_port)), -1);
  EXPECT_EQ(sockaddr_compare(sa(a), sa(other_host)), -1);
  EXPECT_EQ(sockaddr_compare(sa(x), sa(y)), 0);  // scope and flow label are not compared
  EXPECT_EQ(sockaddr_compare(sa(x), sa(z)), -1);
  EXPECT_EQ(sockaddr_compare(sa(a), sa(x)), -1);

  // A Unix address stands for the families the helpers do not handle: its length is 0, and the
  // port and address calls fail on it.
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, the lengths that bind and connect
  // expect.
  EXPECT_EQ(sockaddr_length(sa(a)), 16);
  EXPECT_EQ(sockaddr_length(sa(x)), 28);
  EXPECT_EQ(sockaddr_length(sa(unix_address)), 0);

  EXPECT_EQ(sockaddr_get_port(sa(other_port)), 81);
  // The largest port. Kept in a signed 16-bit value it would read back as -1, which is the failure
  // answer.
  EXPECT_EQ(sockaddr_set_port(sa(x), 65535), 0);
  EXPECT_EQ(sockaddr_get_port(sa(x)), 65535);
  // Cleared before each failing call, so that the error read afterwards can only come from that
  // call.
  err_set_last(0, ERR_KIND_SOCKET);
  EXPECT_EQ(sockaddr_get_port(sa(unix_address)), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
  err_set_last(0, ERR_KIND_SOCKET);
  EXPECT_EQ(sockaddr_set_port(sa(unix_address), 1), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);

  // inet_addr answers in network byte order, so sockaddr_get_ipv4 hands out the address as it is
  // stored, without a conversion.
  EXPECT_EQ(sockaddr_get_ipv4(sa(a)), static_cast<int64_t>(inet_addr("10.1.2.3")));
  // All 32 bits are set here. The 64-bit result keeps this address, 4294967295, apart from the
  // failure answer -1.
  auto broadcast = ipv4("255.255.255.255", 0);
  EXPECT_EQ(sockaddr_get_ipv4(sa(broadcast)), int64_t{0xFFFFFFFF});
  // For an IPv6 address -1 comes without an error, for an unknown family with one. A caller who
  // wants to tell them apart has to clear the last error first.
  err_set_last(0, ERR_KIND_SOCKET);
  EXPECT_EQ(sockaddr_get_ipv4(sa(x)), -1);
  EXPECT_EQ(last_socket_error(), 0);  // IPv6: no error
  EXPECT_EQ(sockaddr_get_ipv4(sa(unix_address)), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
}

TEST(SockOpen, BoundStreamSocketListensOnASystemChosenPort) {
  sockaddr_storage bound{};
  // The third argument asks for address reuse, and port 0 leaves the choice of the port to the
  // system.
  const int32_t listener = sock_open_bound(NET_FAMILY_IPV4, SOCK_KIND_STREAM, 1, 0, 4, sa(bound));
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(cloexec(listener));
  // SO_ACCEPTCONN is 1 only on a listening socket, so the open has already called listen.
  EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_REUSEADDR), 1);
  // The address must have been read back after the bind: the port asked for was 0, and the rest of
  // the test needs the real one.
  const int32_t port = sockaddr_get_port(sa(bound));
  EXPECT_GT(port, 0);
  EXPECT_EQ(sockaddr_get_ipv4(sa(bound)), 0);  // the wildcard address

  // A second bind to that port without reuse fails with address in use.
  err_set_last(0, ERR_KIND_SOCKET);
  // The address argument may be null when the caller does not need to know where the socket was
  // bound.
  EXPECT_EQ(sock_open_bound(NET_FAMILY_IPV4, SOCK_KIND_STREAM, 0, port, 0, nullptr), SOCK_INVALID);
  EXPECT_EQ(last_socket_error(), ERR_WSAEADDRINUSE);

  // An unconnected socket for the host, connected by the caller.
  sockaddr_storage target{};
  const int32_t client = sock_open_for_host("127.0.0.1", NET_FAMILY_IPV4, SOCK_KIND_STREAM, port, sa(target));
  ASSERT_GE(client, 0);
  EXPECT_TRUE(cloexec(client));
  EXPECT_EQ(sockaddr_get_port(sa(target)), port);
  EXPECT_EQ(sockaddr_get_ipv4(sa(target)), static_cast<int64_t>(inet_addr("127.0.0.1")));
  // Succeeds although nobody accepts: the kernel completes the handshake and queues the connection
  // on the listener.
  EXPECT_EQ(connect(client, sa(target), sizeof(sockaddr_in)), 0);
  close(client);
  close(listener);
}

TEST(SockOpen, DatagramSocketsShareAPortOnlyWithReuse) {
  sockaddr_storage bound{};
  const int32_t first = sock_open_bound(NET_FAMILY_IPV4, SOCK_KIND_DATAGRAM, 1, 0, 0, sa(bound));
  ASSERT_GE(first, 0);
  const int32_t port = sockaddr_get_port(sa(bound));
  // The first socket is still open here, and both ask for reuse. The next attempt does not ask for
  // it and is refused although the two holders did.
  const int32_t second = sock_open_bound(NET_FAMILY_IPV4, SOCK_KIND_DATAGRAM, 1, port, 0, nullptr);
  EXPECT_GE(second, 0);
  EXPECT_EQ(sock_open_bound(NET_FAMILY_IPV4, SOCK_KIND_DATAGRAM, 0, port, 0, nullptr), SOCK_INVALID);
  EXPECT_EQ(last_socket_error(), ERR_WSAEADDRINUSE);
  // A datagram socket "for a host" is a bound one; the host is not used.
  sockaddr_storage out{};
  // The host text contains spaces and is no valid name, so an attempt to resolve it would make
  // this call fail.
  const int32_t third = sock_open_for_host("not used", NET_FAMILY_IPV4, SOCK_KIND_DATAGRAM, 0, sa(out));
  EXPECT_GE(third, 0);
  EXPECT_GT(sockaddr_get_port(sa(out)), 0);
  // The expectations above let the test go on after a failed open, so each value is checked before
  // it is closed.
  for (int32_t s : {first, second, third})
    if (s >= 0) close(s);
}

// In a network namespace of its own, whose ephemeral port range is one port and that port is taken:
// a bind to a system-chosen port finds the address in use at every try, and the open gives up after
// its bounded tries with address in use instead of trying for ever. The child's exit code: 0 as
// expected, 2/3 no namespace or port range here (skipped), 4 a socket came back, 5 another error.
TEST(SockOpen, ABindToASystemChosenPortGivesUpWhenEveryPortIsInUse) {
  // The namespace and its port range are changed in a child so that the test process keeps its own
  // network. The child reports by exit code and leaves through _exit, which skips the parent's
  // exit handlers and test reporting.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Read before unshare: inside a new user namespace without a mapping these calls no longer
    // answer the outer ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Writes the text in a single call, as the id map files require. A short write counts as a
    // failure.
    const auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    // A network namespace alone where the test may make one (a thread sanitizer's runtime thread
    // rules out a user namespace), else within a user namespace of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(2);
      // Has to come before gid_map: the kernel refuses a group map from an unprivileged process
      // until setgroups is denied.
      write_file("/proc/self/setgroups", "deny");
      // Maps one id: for user 1000 the text is "0 1000 1", so id 0 inside the namespace is user
      // 1000 outside.
      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    constexpr int kPort = 40000;
    if (!write_file("/proc/sys/net/ipv4/ip_local_port_range", "40000 40000")) ::_exit(3);
    for (const int32_t kind : {SOCK_KIND_STREAM, SOCK_KIND_DATAGRAM}) {
      // The holder stays open until the child exits. The stream holder does not get in the way of
      // the datagram one, since TCP and UDP have separate port spaces.
      const int holder = ::socket(AF_INET, kind == SOCK_KIND_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0);
      sockaddr_in taken{};
      taken.sin_family = AF_INET;
      taken.sin_port = htons(kPort);
      if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&taken), sizeof taken) != 0) ::_exit(3);
      err_set_last(0, ERR_KIND_SOCKET);
      // Port 0 without reuse: the system can choose only port 40000, and the holder has it.
      if (sock_open_bound(NET_FAMILY_IPV4, kind, 0, 0, kind == SOCK_KIND_STREAM ? 4 : 0, nullptr) != SOCK_INVALID)
        ::_exit(4);
      if (last_socket_error() != ERR_WSAEADDRINUSE) ::_exit(5);
    }
    ::_exit(0);
  }
  // WNOHANG makes waitpid return at once while the child still runs, so the poll can give up on
  // it.
  int status = 0;
  // A bind loop without its bound would never return: the child is ended after a generous limit.
  const bool ended = pollUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  // The child is killed and then waited for, so that no zombie process is left behind.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the open kept trying";
  }
  // Only a normal exit has an exit code; a child ended by a signal must fail here before the code
  // is read.
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == 2 || code == 3) GTEST_SKIP() << "no network namespace with a port range of its own here";
  EXPECT_EQ(code, 0) << "4: a socket came back, 5: another error";
}

TEST(SockOpen, BoundIpv6SocketTakesIpv6Only) {
  if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this machine";
  sockaddr_storage bound{};
  const int32_t s = sock_open_bound(NET_FAMILY_IPV6, SOCK_KIND_DATAGRAM, 0, 0, 0, sa(bound));
  ASSERT_GE(s, 0);
  EXPECT_EQ(bound.ss_family, AF_INET6);
  EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  // The IPv4 port of the same number is still free.
  const int32_t v4 = sock_open_bound(NET_FAMILY_IPV4, SOCK_KIND_DATAGRAM, 0, sockaddr_get_port(sa(bound)), 0, nullptr);
  // A socket that also took IPv4 traffic would hold this port on the IPv4 side, and the bind
  // without reuse would fail.
  EXPECT_GE(v4, 0);
  close(s);
  if (v4 >= 0) close(v4);

  sockaddr_storage target{};
  // Nothing has to listen on port 443: the call only fills in the target and does not connect.
  const int32_t client = sock_open_for_host("::1", NET_FAMILY_IPV6, SOCK_KIND_STREAM, 443, sa(target));
  ASSERT_GE(client, 0);
  EXPECT_EQ(target.ss_family, AF_INET6);
  EXPECT_EQ(sockaddr_get_port(sa(target)), 443);
  close(client);
}

// Each row has one bad value next to a good one: the first two an unknown family, the last two an
// unknown kind. So every refusal has a single cause.
TEST(SockOpen, RefusesUnknownFamiliesKindsAndUnresolvableNumbers) {
  struct Case {
    int32_t family;
    int32_t kind;
  } bad[] = {{1, SOCK_KIND_STREAM}, {10, SOCK_KIND_STREAM}, {NET_FAMILY_IPV4, 0}, {NET_FAMILY_IPV4, 3}};
  for (const Case& c : bad) {
    err_set_last(0, ERR_KIND_SOCKET);
    EXPECT_EQ(sock_open_bound(c.family, c.kind, 0, 0, 0, nullptr), SOCK_INVALID) << c.family << "/" << c.kind;
    EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
    // Cleared again because both calls report the same error: the first one's would otherwise
    // satisfy the second check.
    err_set_last(0, ERR_KIND_SOCKET);
    EXPECT_EQ(sock_open_for_host("127.0.0.1", c.family, c.kind, 1, nullptr), SOCK_INVALID);
    EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
  }
}

// The EAI_SYSTEM row passes ENOMEM and still expects ERR_WSAEINVAL, not the out-of-memory error:
// the saved errno does not choose the result there.
TEST(SockOpen, NameResolutionErrorsMapToSocketErrors) {
  struct Case {
    int eai;
    int saved_errno;
    int32_t expected;
  } cases[] = {
      {EAI_MEMORY, 0, ERR_WSA_NOT_ENOUGH_MEMORY}, {EAI_FAMILY, 0, ERR_WSAEPFNOSUPPORT},
      {EAI_NONAME, 0, ERR_WSAHOST_NOT_FOUND},     {EAI_AGAIN, 0, ERR_WSATRY_AGAIN},
      {EAI_FAIL, 0, ERR_WSANO_RECOVERY},          {EAI_SERVICE, 0, ERR_WSAEINVAL},
      {EAI_SOCKTYPE, 0, ERR_WSAEINVAL},           {EAI_BADFLAGS, 0, ERR_WSAEINVAL},
      {EAI_SYSTEM, ENOMEM, ERR_WSAEINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(sock_error_from_eai(c.eai, c.saved_errno), c.expected) << c.eai;
}

TEST(SockOptions, InheritanceBlockingAndNagle) {
  int32_t pair[2];
  ASSERT_EQ(sock_pair_create(pair), 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // made without close-on-exec
  ASSERT_GE(fd, 0);
  int32_t error = 0;
  EXPECT_EQ(sock_set_no_inherit(fd, &error), fd);
  EXPECT_TRUE(cloexec(fd));
  // The failure comes back through the error argument as a full code of the Windows kind, while
  // the other option calls here use the socket kind's last error.
  EXPECT_EQ(sock_set_no_inherit(-1, &error), -1);
  EXPECT_EQ(error, err_make_code(ERR_WIN_INVALID_HANDLE, ERR_KIND_WINDOWS));

  // The second argument means "blocking", so 0 sets O_NONBLOCK and 1 clears it.
  EXPECT_EQ(sock_set_blocking(pair[0], 0), 0);
  EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sock_set_blocking(pair[0], 1), 0);
  EXPECT_EQ(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sock_set_blocking(-1, 1), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEBADF);

  // The sense is reversed between the two: Nagle off (0) is TCP_NODELAY on (1).
  EXPECT_EQ(sock_set_nagle(fd, 0), 0);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(sock_set_nagle(fd, 1), 0);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(sock_set_nagle(pair[0], 0), -1);  // not a TCP socket
  close(fd);
  close(pair[0]);
  close(pair[1]);
}

// The waits answer 0 when the socket is ready, 1 when the time-out passed and -1 on an error.
TEST(SockOptions, WaitsForReadableAndWritable) {
  int32_t pair[2];
  ASSERT_EQ(sock_pair_create(pair), 0);
  EXPECT_EQ(sock_wait_readable(pair[1], 0), 1);
  EXPECT_EQ(sock_wait_writable(pair[0], 0), 0);
  ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
  // The byte has already been sent, so the wait has something to find and does not block.
  EXPECT_EQ(sock_wait_readable(pair[1], -1), 0);
  close(pair[0]);  // a hang-up counts as readable
  char byte;
  // Takes the one byte out, so that the next wait can only be answered by the hang-up.
  ASSERT_EQ(recv(pair[1], &byte, 1, 0), 1);
  EXPECT_EQ(sock_wait_readable(pair[1], 0), 0);
  close(pair[1]);
  // Nothing may open a descriptor between the close and this call, or the number would be valid
  // again.
  EXPECT_EQ(sock_wait_readable(pair[1], 0), -1);  // no longer a descriptor
  EXPECT_EQ(last_socket_error(), ERR_WSAEBADF);
}

TEST(SockPair, EndsAreConnectedBothWaysAndNotInherited) {
  int32_t pair[2] = {-1, -1};
  ASSERT_EQ(sock_pair_create(pair), 0);
  EXPECT_TRUE(cloexec(pair[0]));
  EXPECT_TRUE(cloexec(pair[1]));
  char byte = 0;
  ASSERT_EQ(send(pair[0], "a", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(recv(pair[1], &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
  ASSERT_EQ(send(pair[1], "b", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(recv(pair[0], &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'b');
  // The call takes the handle's address and sets it to -1. The second call then answers 0 instead
  // of closing a number that may have been given out again.
  EXPECT_EQ(sys_close_handle(&pair[0]), 1);
  EXPECT_EQ(pair[0], -1);
  EXPECT_EQ(sys_close_handle(&pair[0]), 0);
  EXPECT_EQ(sys_close_handle(&pair[1]), 1);
}

namespace {

// Run in a child process: lowers the descriptor limit so that one descriptor is left.
[[noreturn]] void pair_with_one_descriptor_left() {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // dup answers the lowest free descriptor. If that is 7, the limit becomes 8: 7 is the only
  // number left, while a pair needs two.
  const int lowest = dup(0);
  close(lowest);
  rlimit one = saved;
  one.rlim_cur = static_cast<rlim_t>(lowest + 1);
  setrlimit(RLIMIT_NOFILE, &one);
  // Values other than SOCK_INVALID, so the check below shows that a failed call overwrites both
  // entries.
  int32_t pair[2] = {5, 5};
  const int32_t result = sock_pair_create(pair);
  const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
  // Taken while the lowered limit still holds: it gets the lowest number only if the failed call
  // left no descriptor open.
  const int probe = dup(0);  // the one descriptor is still free
  setrlimit(RLIMIT_NOFILE, &saved);
  const bool ok = result == -1 && pair[0] == SOCK_INVALID && pair[1] == SOCK_INVALID && error == ERR_WSAEMFILE &&
                  probe == lowest;
  std::exit(ok ? 0 : 1);
}

}  // namespace

TEST(SockPair, FailureLeavesNothingOpenAndSaysWhy) {
  // This style runs the test binary anew for the child, so the lowered limit never touches the
  // test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pair_with_one_descriptor_left(), ::testing::ExitedWithCode(0), "");
}
