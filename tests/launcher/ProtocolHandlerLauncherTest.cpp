// The browser hand-off: the launcher's request frame, its connect attempts and its ack loop against a
// scripted secure websocket server of the tests (mutual TLS with the application folder's
// certificate), and against the real transfer client with a user-side peer. The pauses, the clock and
// the waits that no answer ends are virtual: a test never waits out a pause or an ack timeout.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/AppEnvironment.h"
#include "launcher/ProtocolHandlerLauncher.h"
#include "tests/client/ClientProcess.h"
#include "tests/client/LinkPeer.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

// Virtual time for one hand-off: pauses move the clock without sleeping; a wait for an answer either
// waits for real, when the test knows an acknowledgement will end it, or else moves the clock by its
// whole duration at once.
class VirtualTime {
 public:
  HandOffTiming timing() {
    HandOffTiming timing;
    timing.now = [this] { return std::chrono::steady_clock::time_point() + now(); };
    timing.sleep = [this](milliseconds pause) {
      int index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(pause);
        index = static_cast<int>(sleeps_.size());
      }
      if (onSleep) onSleep(index);
      advance(pause);
    };
    timing.waitForAnswer = [this](AsyncTimer& timer, milliseconds limit) {
      const int index = ++waits_;
      if (answerComing && answerComing(index)) return timer.run(20s);
      advance(limit);
      return timer.run(0ms);
    };
    return timing;
  }
  milliseconds now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::vector<milliseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

  // Called at the n-th pause (from 1), before the clock moves.
  std::function<void(int)> onSleep;
  // Whether an acknowledgement will end the n-th wait (from 1); may block until that is known.
  std::function<bool(int)> answerComing;

 private:
  void advance(milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }

  mutable std::mutex mutex_;
  milliseconds now_{0};
  std::vector<milliseconds> sleeps_;
  int waits_ = 0;
};

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    link_test::useTestInstallationKeys();
    for (const char* name : {"ProtocolHandlerLauncher", "WSLauncherConnector", "WSConnector"})
      logger::get_logger(name)->set_level(logger::trace);
    const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(fileops::FilePath(folder_.path()));
    link_test::writeSealed(environment->getCertFile(), linkCertificate().certificatePem);
    link_test::writeSealed(environment->getKeyFile(), linkCertificate().keyPem);
  }

  std::size_t countLines(const std::string& part) const { return capture_.countLinesContaining(part); }

  // Every received text is the request frame for `payload`, alone on one line.
  static void expectRequestFrames(const std::vector<std::string>& texts, const std::string& payload) {
    for (const std::string& text : texts) {
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
      const Json::Value frame = jsonOf(text);
      ASSERT_TRUE(frame.isObject()) << text;
      EXPECT_EQ(frame.getMemberNames(), (std::vector<std::string>{"cmd", "params", "type"})) << text;
      EXPECT_EQ(frame["type"], "cmd");
      EXPECT_EQ(frame["cmd"], "interactive_request");
      EXPECT_TRUE(frame["params"].isString()) << text;
      EXPECT_EQ(frame["params"].asString(), payload);
    }
  }

  LineCapture capture_;
  TempFolder folder_;
};

static LinkTestServer::Tls mutualTls() {
  return {linkCertificate().certificatePem, linkCertificate().keyPem, linkCertificate().certificatePem};
}

enum class Reply { Silent, Ok, Failed, FailedWithLineBreak, Other };
enum class Pause { Nothing, SendOk, CloseLink };

std::string replyText(Reply reply) {
  switch (reply) {
    case Reply::Ok:
      return "{\"type\": \"interactive_request_ok\"}\n";
    case Reply::Failed:
      return "{\"type\": \"interactive_request_failed\", \"payload\": \"no user session\"}\n";
    case Reply::FailedWithLineBreak:
      return "{\"type\": \"interactive_request_failed\", \"payload\": \"no user\\nFORGED session\"}\n";
    case Reply::Other:
      return "{\"type\": \"session_event\", \"state\": \"begun\", \"_sid\": \"s-1\"}\n";
    case Reply::Silent:
      break;
  }
  return "";
}

}  // namespace

TEST_F(HandOff, ScriptedClientTable) {
  constexpr int kFromStart = 0, kNever = -1;
  struct Case {
    const char* what;
    std::string payload;
    std::uint32_t ackTimeout;
    bool clientJustStarted;
    int listenFromPause;          // kFromStart, kNever, or the pause from which the server listens
    std::vector<Reply> replies;   // to the frames in order; silence after the last
    int actionAtPause;            // the pause at which `action` happens (0: none)
    Pause action;
    // Expected:
    std::size_t frames;
    int attempts;
    milliseconds elapsed;         // virtual, the whole launch
    std::vector<std::pair<std::string, std::size_t>> lines;  // a text and how many lines hold it
  };
  const std::string ok = "Received interactive_request_ok acknowledgement from TessarinClient";
  const std::string failed = "Received interactive_request_failed acknowledgement from TessarinClient: no user session";
  const std::string successExit = "received success ack. Exiting sendMessage loop";
  const std::string loopExit = "exited sendMessage loop";
  const std::string unknown = "Received unknown message with payload: ";
  const std::string attempt = "connecting web socket. Attempt ";
  const std::string request = R"({"files":["C:\\Users\\me\\a b.txt"],"note":"a \"quoted\" é"})";
  const std::string secret = "token=SECRET-123";
  const Case cases[] = {
      {"acknowledged at once: one exact frame", request, 300, false, kFromStart, {Reply::Ok}, 0, Pause::Nothing,
       1, 1, 0ms, {{ok, 1}, {successExit, 1}, {loopExit, 0}, {"of 3", 1}}},
      {"an empty request is still sent", "", 300, false, kFromStart, {Reply::Ok}, 0, Pause::Nothing,
       1, 1, 0ms, {{successExit, 1}}},
      {"silent client: one frame, ack timeout and one pause", request, 300, false, kFromStart, {}, 0, Pause::Nothing,
       1, 1, 500ms, {{loopExit, 1}, {successExit, 0}}},
      {"failed answers: a resend every pause until the ack timeout", request, 1000, false, kFromStart,
       std::vector<Reply>(10, Reply::Failed), 0, Pause::Nothing,
       5, 1, 1000ms, {{failed, 5}, {loopExit, 1}}},
      {"failed, failed, ok", request, 1000, false, kFromStart, {Reply::Failed, Reply::Failed, Reply::Ok}, 0,
       Pause::Nothing, 3, 1, 400ms, {{failed, 2}, {ok, 1}, {successExit, 1}, {loopExit, 0}}},
      {"ok during the pause: no second delivery", request, 1000, false, kFromStart, {Reply::Failed}, 1, Pause::SendOk,
       1, 1, 200ms, {{failed, 1}, {ok, 1}, {successExit, 1}, {loopExit, 0}}},
      {"a refusal's reason stays inside its line", request, 300, false, kFromStart, {Reply::FailedWithLineBreak}, 0,
       Pause::Nothing, 1, 1, 500ms, {{"TessarinClient: no user\\nFORGED session", 1}, {"FORGED", 1}}},
      {"other frames are only logged", request, 300, false, kFromStart, {Reply::Other}, 0, Pause::Nothing,
       1, 1, 500ms, {{unknown, 1}, {"\"state\":\"begun\"", 1}, {loopExit, 1}}},
      {"ack timeout 0: nothing sent", request, 0, false, kFromStart, {Reply::Ok}, 0, Pause::Nothing,
       0, 1, 0ms, {{loopExit, 1}, {"Received ", 0}}},
      {"nothing listening: three attempts 1 s apart", request, 300, false, kNever, {}, 0, Pause::Nothing,
       0, 3, 2000ms, {{attempt + "3 of 3", 1}, {loopExit, 0}}},
      {"a client that listens late, not started by us: given up", request, 5000, false, 4, {Reply::Ok}, 0,
       Pause::Nothing, 0, 3, 2000ms, {{loopExit, 0}}},
      {"a client just started that listens late: reached", request, 5000, true, 4, {Reply::Ok}, 0, Pause::Nothing,
       1, 5, 4000ms, {{successExit, 1}, {"just started: up to 5000 ms", 5}}},
      {"a client just started that never listens: the ack timeout", request, 3500, true, kNever, {}, 0,
       Pause::Nothing, 0, 5, 4000ms, {{loopExit, 0}}},
      {"a frame that cannot be sent is logged without the request", secret, 600, false, kFromStart,
       {Reply::Failed}, 1, Pause::CloseLink, 1, 1, 1000ms,
       {{R"(WS connection send failed for "cmd" frame, command "interactive_request", error message: )", 1},
        {"SECRET-123", 0},
        {loopExit, 1}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_.clear();
    std::uint16_t port = 0;
    ::close(listenLoopback(1, port));

    std::mutex mutex;
    std::vector<Reply> decisions;
    auto answer = [&](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      const Reply reply = decisions.size() < c.replies.size() ? c.replies[decisions.size()] : Reply::Silent;
      decisions.push_back(reply);
      return replyText(reply);
    };
    auto decided = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return decisions;
    };
    std::unique_ptr<LinkTestServer> server;
    auto listen = [&] {
      server = std::make_unique<LinkTestServer>(mutualTls(), port, answer);
      ASSERT_TRUE(server->waitListening());
    };
    if (c.listenFromPause == kFromStart) listen();

    VirtualTime time;
    time.onSleep = [&](int pause) {
      if (pause == c.listenFromPause) listen();
      if (pause != c.actionAtPause) return;
      if (c.action == Pause::SendOk) {
        server->sendAll(replyText(Reply::Ok));
        EXPECT_TRUE(pollUntil([&] { return countLines(ok) == 1; }));
      } else if (c.action == Pause::CloseLink) {
        server->closeAll();
        EXPECT_TRUE(pollUntil([&] { return countLines("connection closed: ") == 1; }));
      }
    };
    time.answerComing = [&](int wait) {
      // Each frame either reached the server, which decided its answer, or failed to be sent.
      EXPECT_TRUE(pollUntil([&] { return decided().size() + countLines("WS connection send failed") >= std::size_t(wait); }));
      const std::vector<Reply> known = decided();
      if (std::size_t(wait) > known.size()) return false;
      const Reply reply = known[wait - 1];
      if (reply == Reply::Other) {
        const auto others = static_cast<std::size_t>(std::count(known.begin(), known.begin() + wait, Reply::Other));
        EXPECT_TRUE(pollUntil([&] { return countLines(unknown) >= others; }));
      }
      // Taken like silence by the wait, but read and logged: the line is there before the wait is let
      // run out (under a slow sanitizer the launch otherwise ended before the reader logged it).
      if (reply == Reply::FailedWithLineBreak) {
        EXPECT_TRUE(pollUntil([&] { return countLines("FORGED") >= 1; }));
      }
      return reply == Reply::Ok || reply == Reply::Failed;
    };

    {
      ProtocolHandlerLauncher launcher(time.timing());
      launcher.setAckTimeout(c.ackTimeout);
      launcher.setClientJustStarted(c.clientJustStarted);
      launcher.launch(port, c.payload, "", fileops::FilePath(folder_.path()));
    }

    const std::vector<std::string> received = server ? server->received() : std::vector<std::string>();
    EXPECT_EQ(received.size(), c.frames);
    expectRequestFrames(received, c.payload);
    EXPECT_EQ(countLines(attempt), std::size_t(c.attempts));
    EXPECT_EQ(time.now().count(), c.elapsed.count());
    for (const auto& [text, count] : c.lines) EXPECT_EQ(countLines(text), count) << text;
    EXPECT_EQ(countLines("error when running websocket"), 0u);
    server.reset();
  }
}

// The real transfer client between the launcher and a user-side peer: with the user's session the
// request reaches the peer once; without it the client's refusals make the launcher send again at
// every pause until the ack timeout.
TEST_F(HandOff, RealClientRelaysToTheUserSession) {
  struct Case {
    const char* what;
    bool userSession;
    std::uint32_t ackTimeout;
    std::size_t refusals;
    milliseconds elapsed;
  };
  const Case cases[] = {
      {"with a user session", true, 15000, 0, 0ms},
      {"without a user session", false, 1000, 5, 1000ms},
  };
  const std::string request = R"({"context":"upload","files":["/home/me/a.txt"]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_.clear();
    TempFolder clientFolder;
    client_test::ClientProcess client(clientFolder);
    const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(fileops::FilePath(clientFolder.path()));

    std::unique_ptr<link_test::LinkPeer> user;
    if (c.userSession) {
      user = std::make_unique<link_test::LinkPeer>(environment, client.port());
      ASSERT_TRUE(pollUntil([&] { return user->connect(); }, 60s));
      user->beginSession();
      user->start();
      ASSERT_TRUE(user->waitSession());
    } else {
      // The launcher's attempts take no real time: the client must listen first.
      link_test::LinkPeer probe(environment, client.port());
      ASSERT_TRUE(pollUntil([&] { return probe.connect(); }, 60s));
    }

    VirtualTime time;
    time.answerComing = [](int) { return true; };  // the client answers every frame
    {
      ProtocolHandlerLauncher launcher(time.timing());
      launcher.setAckTimeout(c.ackTimeout);
      launcher.launch(client.port(), request, "", fileops::FilePath(clientFolder.path()));
    }
    EXPECT_EQ(time.now().count(), c.elapsed.count());
    EXPECT_EQ(countLines("Received interactive_request_failed acknowledgement from TessarinClient: "
                         "No session established between TessarinClient and TessarinUser"),
              c.refusals);
    if (c.userSession) {
      // One acknowledgement and no refusal: the launcher sent one frame, which the peer gets once.
      EXPECT_EQ(countLines("received success ack. Exiting sendMessage loop"), 1u);
      ASSERT_TRUE(pollUntil([&] { return !user->frames("interactive_request").empty(); }));
      const std::vector<Json::Value> relayed = user->frames("interactive_request");
      ASSERT_EQ(relayed.size(), 1u);
      EXPECT_EQ(relayed[0]["payload"], request);
    }
    user.reset();
  }
}
