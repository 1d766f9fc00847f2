// Another user's program holds the local link's configured port before a user's first start (or
// names it in a stale port file): the user's real TessarinClient.exe and TessarinWatchdog.exe, and the
// user library's side of the link (the project's connector in a child of the test running as the
// user), each as that user; the squatter as a uid of its own. Whatever the squatter's form, the
// client listens where this user's programs find it, the watchdog and the user's side link with it,
// and a listening squatter is never dialled. Run as root (three users); as anyone else it is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/AppEnvironment.h"
#include "common/WSCryptography.h"
#include "modules/LocalLinkPort.h"
#include "platform/LocalPorts.h"
#include "tests/client/LinkPeer.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PortSquatter.h"
#include "tests/support/TempFolder.h"
#include "tests/watchdog/UserInstallation.h"

namespace {

using namespace std::chrono_literals;

const std::string kSession = "[WSWatchdogMessageDispatcher-INFO] Session established with TessarinClient";
const std::string kWaiting = "is another user's: waiting for this user's TessarinClient to publish its port";

// The user library's side of the link, in a forked child running as the user: the project's connector
// with the user's application folder and the configured port, as the user process dials. It writes
// "a" to the pipe after its first failed attempt and "s" once its session with the client began; it
// ends by its id when the object goes.
class UsersLinkSide {
 public:
  UsersLinkSide(const UserInstallation& user, std::uint16_t configured) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.uid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(1);
      ::setenv("TESSARIN_KEY_FILE", (user.home() + "/installation.keys").c_str(), 1);
      link_test::LinkPeer peer(AppEnvironment::create(fileops::FilePath(user.app())), configured);
      bool told = false;
      while (!peer.connect()) {
        if (!told && ::write(pipe_[1], "a", 1) != 1) ::_exit(1);
        told = true;
        ::usleep(20000);
      }
      peer.beginSession("TessarinUser");
      peer.start();
      if (!peer.waitSession() || ::write(pipe_[1], "s", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(pipe_[1]);
    pipe_[1] = -1;
  }
  ~UsersLinkSide() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  // Waits for the child's next word, at most `limit`; 0 when none came.
  char next(std::chrono::milliseconds limit) {
    pollfd entry{pipe_[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1 || ::read(pipe_[0], &byte, 1) != 1) return 0;
    return byte;
  }

 private:
  pid_t pid_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST(PortSquatterPrograms, TheUsersProgramsLinkWithTheirOwnClientWhateverAnotherUserHoldsOnThePort) {
  if (!PortSquatter::possible()) GTEST_SKIP() << "three users need root";
  link_test::useTestInstallationKeys();
  {
    // Makes the key file, which the user gets a copy of.
    const WSCryptography cryptography;
    (void)cryptography.encrypt(WSCryptography::bytes_t{1}, "x");
  }
  const struct {
    PortSquatter::Form form;
    bool stale;  // the squatter's port is the one a port file of an earlier run names; the configured one is free
    const char* name;
  } cases[] = {
      {PortSquatter::BoundV4, false, "bound without listening on the configured port"},
      {PortSquatter::ListeningV4, false, "listening on the configured port at a first start"},
      {PortSquatter::ListeningV6Any, false, "listening on :: (both families) on the configured port"},
      {PortSquatter::ListeningV4, true, "listening on the port of a stale port file"},
  };
  // Uids of this test's own, different for each test process: the user, then the squatter.
  const std::uint32_t user = 300000 + static_cast<std::uint32_t>(::getpid() % 50000) * 2;
  // One row; its failed assertion ends only that row.
  const auto row = [user](const auto& c) {
    TempFolder root;
    ::chmod(root.path().c_str(), 0755);
    std::uint16_t squatted = 0;
    const auto squatter = PortSquatter::onFreePort(c.form, squatted, user + 1);
    ASSERT_TRUE(squatter);
    const std::uint16_t configured = c.stale ? platform::freeLoopbackPort() : squatted;
    ASSERT_NE(configured, 0);
    UserInstallation one(root, "one", user, configured);
    if (c.stale) {
      const auto environment = AppEnvironment::create(fileops::FilePath(one.app()));
      ASSERT_EQ(link_port::publish(*environment, squatted), 0);
      ASSERT_EQ(::chown(link_port::filePath(*environment).c_str(), user, user), 0);
    }
    const bool listening = c.form != PortSquatter::BoundV4;

    // Before the client runs: the watchdog and the user's side try, and find no client.
    one.startWatchdog();
    UsersLinkSide side(one, configured);
    ASSERT_EQ(side.next(60s), 'a');
    if (listening) {
      ASSERT_TRUE(pollUntil([&] { return squatter->accepted() > 0 || one.watchdogLog().find(kWaiting) != std::string::npos; }, 60s))
          << one.watchdogLog();
    }

    one.startClient();
    // Published within the client's first passes: the squatted port is never its.
    ASSERT_TRUE(pollUntil([&] { return one.publishedPort() != 0 && one.publishedPort() != squatted; }, 30s))
        << one.clientLog();
    EXPECT_EQ(one.clientLog().find("belongs to another session"), std::string::npos) << one.clientLog();
    EXPECT_TRUE(pollUntil([&] { return one.watchdogLog().find(kSession) != std::string::npos; }, 30s)) << one.watchdogLog();
    EXPECT_EQ(side.next(30s), 's');
    if (listening) {
      EXPECT_EQ(squatter->accepted(), 0);
      EXPECT_NE(one.watchdogLog().find(kWaiting), std::string::npos) << one.watchdogLog();
    }
    EXPECT_EQ(one.watchdogLog().find("certificate verify failed"), std::string::npos) << one.watchdogLog();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

}  // namespace
