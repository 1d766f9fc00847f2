#pragma once
// A program of another user holding a loopback port: a forked child that runs as another uid (root
// only: a child that cannot change its user never holds anything) and keeps one socket on the port in
// a chosen form until the object goes, when the destructor ends it by its id. A listening squatter
// accepts every connection and counts it, so a test can tell that nothing was dialled to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/LocalPorts.h"

class PortSquatter {
 public:
  enum Form {
    BoundV4,             // 127.0.0.1, bound, never listening
    ListeningV4,         // 127.0.0.1, listening
    ConnectedV4,         // 127.0.0.1, bound, then connected to a listener of the squatter's own
    TimeWaitV4,          // 127.0.0.1, a connection it closed first: only TIME_WAIT is left
    UdpV4,               // a UDP socket on 127.0.0.1
    BoundV6Loopback,     // ::1, bound
    ListeningV6Loopback, // ::1, listening
    BoundV4Mapped,       // ::ffff:127.0.0.1, bound
    ListeningV6Any,      // ::, both families, listening
  };
  static const char* name(Form form) {
    static const char* const names[] = {"bound on 127.0.0.1",    "listening on 127.0.0.1",
                                        "connected from 127.0.0.1", "TIME_WAIT on 127.0.0.1",
                                        "UDP on 127.0.0.1",      "bound on ::1",
                                        "listening on ::1",      "bound on ::ffff:127.0.0.1",
                                        "listening on :: (both families)"};
    return names[form];
  }

  static bool possible() { return ::geteuid() == 0; }

  // A squatter of `form` on a port of 127.0.0.1 that was free (its number in `port`), trying a few:
  // a port free on 127.0.0.1 may still be taken on another address, which a wildcard bind meets. Null
  // when none could be had.
  static std::unique_ptr<PortSquatter> onFreePort(Form form, std::uint16_t& port, std::uint32_t uid = 65534) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = platform::freeLoopbackPort();
      auto squatter = std::make_unique<PortSquatter>(port, form, uid);
      if (squatter->holding()) return squatter;
    }
    return nullptr;
  }

  PortSquatter(std::uint16_t port, Form form, std::uint32_t uid = 65534) {
    if (!possible()) return;
    int ready[2];
    if (::pipe(ready) != 0) return;
    if (::pipe2(accepts_, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(accepts_[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      // Ends with the test process, also when that one dies first (set after the change of user,
      // which clears it).
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      const int fd = hold(port, form);
      if (fd < 0) ::_exit(1);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      if (form == ListeningV4 || form == ListeningV6Loopback || form == ListeningV6Any) {
        for (;;) {
          const int accepted = ::accept(fd, nullptr, nullptr);
          if (accepted >= 0 && ::write(accepts_[1], &byte, 1) != 1) ::_exit(1);
        }
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(accepts_[1]);
    accepts_[1] = -1;
    char byte = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (accepts_[0] >= 0) ::fcntl(accepts_[0], F_SETFL, O_NONBLOCK);
  }
  ~PortSquatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (accepts_[0] >= 0) ::close(accepts_[0]);
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  bool holding() const { return holding_; }
  // The connections accepted so far (a listening form).
  int accepted() {
    char bytes[64];
    ssize_t got = 0;
    while ((got = ::read(accepts_[0], bytes, sizeof bytes)) > 0) accepted_ += static_cast<int>(got);
    return accepted_;
  }

 private:
  // In the child: the socket of `form` on `port`, or -1.
  static int hold(std::uint16_t port, Form form) {
    const bool v6 = form == BoundV6Loopback || form == ListeningV6Loopback || form == BoundV4Mapped ||
                    form == ListeningV6Any;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, form == UdpV4 ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int bound = -1;
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      const char* text = form == BoundV4Mapped ? "::ffff:127.0.0.1" : form == ListeningV6Any ? "::" : "::1";
      ::inet_pton(AF_INET6, text, &address.sin6_addr);
      const int off = 0;
      if (form == ListeningV6Any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
      const sockaddr_in address = loopback(port);
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) return -1;
    if (form == ListeningV4 || form == ListeningV6Loopback || form == ListeningV6Any) return ::listen(fd, 16) == 0 ? fd : -1;
    if (form == ConnectedV4 || form == TimeWaitV4) {
      // A listener of its own on a free port; the squatting socket connects to it.
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in other = loopback(0);
      socklen_t length = sizeof other;
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&other), sizeof other) != 0 || ::listen(listener, 1) != 0 ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&other), &length) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&other), sizeof other) != 0)
        return -1;
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) return -1;
      if (form == TimeWaitV4) {
        // Closed first on the port's side, which then waits in TIME_WAIT; the peer answers the close.
        ::close(fd);
        char byte = 0;
        (void)::read(peer, &byte, 1);
        ::close(peer);
        ::close(listener);
        return 0;
      }
    }
    return fd;
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  pid_t pid_ = -1;
  int accepts_[2] = {-1, -1};
  int accepted_ = 0;
  bool holding_ = false;
};
