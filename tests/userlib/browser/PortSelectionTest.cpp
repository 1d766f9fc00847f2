// The browser server's port selection on 127.0.0.1: ports held by the test, two blocks of three free
// ports P.. and Q.., the configuration file of the test. One table of the walks, the adoption of the
// page's ports and hosts, and the refusals; a host whose answers change between check and bind; then
// concurrent port ranges while a page connects.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ListeningAddresses.h"
#include "tests/userlib/browser/BrowserServerFixture.h"

namespace {

using browser_test::BrowserServerTest;
using browser_test::kAck;

// A socket of the test listening on 127.0.0.1:port, or -1 when the port is taken.
int holdPort(std::uint16_t port) {
  // Listening, not just binding, makes the port busy for the server under test. The caller owns
  // the returned descriptor and must close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The conditions stop at the first failure, so a port taken by someone else shows up as a failed
  // bind. The descriptor is closed here when it was opened at all, which keeps the many attempts
  // of freeBlock from using up descriptors.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The first of `count` consecutive free ports of 127.0.0.1, none of them in `avoid`.
std::uint16_t freeBlock(int count, const std::set<std::uint16_t>& avoid = {}) {
  // Draws random start ports and tries to hold the whole block at once; a block counts when all
  // its ports could be held together. They are closed again before the return, so that the caller
  // or the server can bind them.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The start lies in 20000..49999, so adding the small offsets of a block stays within 16 bits.
    const auto start = static_cast<std::uint16_t>(20000 + random() % 30000);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(start + i);
      // A port to avoid is treated like a busy one, without opening a socket. With `avoid` = {P,
      // P+1, P+2} and a start of P-1, the first port is held, the second stops the loop, and one
      // held port out of three rejects the block.
      const int fd = avoid.count(port) ? -1 : holdPort(port);
      if (fd < 0) break;
      held.push_back(fd);
    }
    // Decided before the sockets are closed: fewer held sockets than `count` means that the loop
    // stopped early at a busy or avoided port.
    const bool free = static_cast<int>(held.size()) == count;
    for (int fd : held) ::close(fd);
    if (free) return start;
  }
  // Zero stands for no block found in 1000 attempts; SetUp stops the test on it.
  return 0;
}

// Gives each test two separate blocks of three ports and the means to make single ports of them
// busy or free again. What a search did is read from three sides: the log lines name the ports
// tried, the file on disk shows what was saved, and a real websocket upgrade shows what is served.
class PortSelectionTest : public BrowserServerTest {
 protected:
  void SetUp() override {
    BrowserServerTest::SetUp();
    P = freeBlock(3);
    // The second block leaves out the three ports of the first, so a port in an expected list
    // belongs to exactly one block and a move from one to the other can be told from staying.
    Q = freeBlock(3, {P, static_cast<std::uint16_t>(P + 1), static_cast<std::uint16_t>(P + 2)});
    ASSERT_TRUE(P != 0 && Q != 0);
  }
  void TearDown() override {
    // Sockets that a test still holds are closed here; release takes its port out of the map, so
    // nothing is closed twice.
    for (const auto& held : held_) ::close(held.second);
    BrowserServerTest::TearDown();
  }

  // The assertion ends this helper alone, not the calling test: on failure the test goes on with a
  // recorded failure and without an entry in the map.
  void hold(std::uint16_t port) {
    const int fd = holdPort(port);
    ASSERT_GE(fd, 0) << port;
    held_[port] = fd;
  }
  // The port must be held: at() throws for one that is not in the map.
  void release(std::uint16_t port) {
    ::close(held_.at(port));
    held_.erase(port);
  }

  // {"range": range, "ports": [starts...], "serviceurl": host}.
  static Json::Value setting(int range, const std::vector<std::uint16_t>& starts, const char* host = "127.0.0.1") {
    // A null host leaves "serviceurl" out altogether. One row of the table needs that: its saved
    // setting lacks the member, and adopting the page's setting must add it.
    Json::Value value(Json::objectValue);
    value["range"] = range;
    // Set explicitly so that no start ports give an empty array; without this line the member
    // would not exist in that case.
    value["ports"] = Json::Value(Json::arrayValue);
    for (std::uint16_t start : starts) value["ports"].append(static_cast<int>(start));
    if (host != nullptr) value["serviceurl"] = host;
    return value;
  }
  static WSBrowserPortRange range(const Json::Value& value) {
    WSBrowserPortRange made;
    // Nothing is checked after the conversion, so settings without a usable list also reach
    // setPortRange, whose handling of them the table tests.
    made.fromJson(value);
    return made;
  }

  void configureSetting(const Json::Value& browserSetting) {
    Json::Value config(Json::objectValue);
    config["wsbrowser-setting"] = browserSetting;
    configure(config);
  }

  // The ports the server tried since the capture was last cleared, in order.
  std::vector<std::uint16_t> tries() const {
    // Collects from the log, in order and with repeats: a port tried three times appears three
    // times. std::stoi reads the digits after the marker and ignores whatever follows them on the
    // line.
    std::vector<std::uint16_t> ports;
    const std::string marker = "Try to listen on port: ";
    for (const std::string& line : capture_.lines()) {
      const std::size_t at = line.find(marker);
      if (at != std::string::npos) ports.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(at + marker.size()))));
    }
    return ports;
  }
  // The configuration file as it is on disk.
  Json::Value savedFile() const {
    // Parsed anew from disk at each call, so the checks see what was really saved and not what the
    // server holds in memory.
    Json::Value root;
    JsonValueHelper::parseText(folder_.read("TessarinClient.json"), root, false);
    return root;
  }
  // Whether a page can open a websocket on `port` now.
  bool reachable(std::uint16_t port) const {
    // Goes as far as the answer 101 to the upgrade, with a matching Host and the test's Origin. A
    // bare TCP connection would also succeed against a socket that listens without anyone serving
    // it.
    WsTestClient client;
    return client.connect(port) &&
           client.upgrade({"Host: 127.0.0.1:" + std::to_string(port), std::string("Origin: ") + browser_test::kOrigin}) == 101;
  }

  std::uint16_t P = 0;
  std::uint16_t Q = 0;
  // Port to listening descriptor; the fixture owns the descriptors in it.
  std::map<std::uint16_t, int> held_;
};

// The sum of a port and an int is an int, which C++ does not let into a braced list of 16-bit
// ports without a cast.
std::uint16_t plus(std::uint16_t port, int offset) { return static_cast<std::uint16_t>(port + offset); }

// Each row starts from a fresh server and file: ports are held, the server searches, and the row's
// action, if it has one, changes the list or the host. The same checks then follow for every row,
// on the tries, the state, the file and the log.
TEST_F(PortSelectionTest, WalksAdoptsAndRefusesAsDesigned) {
  using Ports = std::vector<std::uint16_t>;
  using Lines = std::vector<std::string>;
  auto text = [](std::uint16_t port) { return std::to_string(port); };
  // The numbers are further members at the top level of the file, such as "wsbrowser-port" for the
  // saved port and "api-port" for the port the walk has to leave out.
  auto config = [](const Json::Value& browserSetting, const std::vector<std::pair<const char*, int>>& numbers = {}) {
    Json::Value made(Json::objectValue);
    made["wsbrowser-setting"] = browserSetting;
    for (const auto& [key, value] : numbers) made[key] = value;
    return made;
  };
  struct Case {
    const char* name;
    Json::Value config;          // members of the configuration file besides the test's own
    Ports heldAtStart;
    std::function<void()> act;   // after the start's search; the capture is cleared first
    Ports tried;                 // by the start's search (no act) or by the act
    std::uint16_t port;          // listening there afterwards (0: not listening)
    Json::Value savedSetting;    // "wsbrowser-setting" of the file afterwards
    Lines lines;                 // endings of lines written
  };
  // The wording tells the searches apart: this one is expected from the start's search, the next
  // one from a search that a later change set off.
  const std::string noRange = "Failed to listen to all WebSocket ports in the configured port range: ";
  const std::string noNewRange = "Failed to listen to all WebSocket ports in the new port range: ";
  const std::string refusedHost = "\": it does not resolve to loopback addresses only";
  // Stands for the walk P, P+1, P+2, Q, Q+1, Q+2: the range is the length of each block, and the
  // blocks follow in the order of their start ports.
  const Json::Value twoBlocks = setting(3, {P, Q});
  const Json::Value oneBlock = setting(3, {P});
  const std::uint16_t P1 = plus(P, 1), P2 = plus(P, 2), Q1 = plus(Q, 1), Q2 = plus(Q, 2);
  // One object has ports but no range, the next a range but no ports. The row that sends them adds
  // a range of zero and an empty list of ports.
  Json::Value noRangeMember(Json::objectValue);
  noRangeMember["ports"].append(static_cast<int>(Q));
  Json::Value noPortsMember(Json::objectValue);
  noPortsMember["range"] = 2;

  // In the row with a busy saved port, Q+1 is saved and Q+1, P, P+1, P+2 and Q are held. The saved
  // port is tried by itself, then the walk runs from P without skipping it, so Q+1 appears twice
  // in the tries before Q+2 succeeds.
  const Case cases[] = {
      {"the walk: each start port's block in the setting's order", config(twoBlocks), {P, P1, P2, Q, Q1}, nullptr,
       {P, P1, P2, Q, Q1, Q2}, Q2, twoBlocks, {"Successfully listening at wss://127.0.0.1:" + text(Q2)}},
      {"the saved port alone first", config(twoBlocks, {{"wsbrowser-port", Q1}}), {}, nullptr, {Q1}, Q1, twoBlocks,
       {"Trying to listen to default port: " + text(Q1)}},
      {"a busy saved port: the walk from the first port reaches it again", config(twoBlocks, {{"wsbrowser-port", Q1}}),
       {Q1, P, P1, P2, Q}, nullptr, {Q1, P, P1, P2, Q, Q1, Q2}, Q2, twoBlocks,
       {"Listen to ports in default range, start from port: " + text(P)}},
      {"a saved port off the list is ignored", config(twoBlocks, {{"wsbrowser-port", 1234}}), {}, nullptr, {P}, P,
       twoBlocks, {}},
      {"all ports busy: one warning with the list, nothing saved", config(oneBlock), {P, P1, P2}, nullptr, {P, P1, P2}, 0,
       oneBlock, {noRange + "[" + text(P) + "," + text(P1) + "," + text(P2) + "]\n"}},
      {"the same ports in another order while listening: nothing", config(twoBlocks), {},
       [&] { listener_->setPortRange(range(setting(3, {Q, P}))); }, {}, P, twoBlocks, {}},
      {"the same ports after a failed search: adopted, saved, searched from the first", config(setting(3, {P}, nullptr)),
       {P, P1, P2},
       [&] {
         // One port is freed first, so that the renewed search can succeed: P is still held and is
         // tried in vain, then P+1 is taken.
         release(P1);
         listener_->setPortRange(range(oneBlock));
       },
       {P, P1}, P1, oneBlock, {"Current port 0 is not in the range. Trying to listen on new port range"}},
      {"a new list that holds the current port: saved, no search", config(oneBlock), {},
       [&] { listener_->setPortRange(range(setting(1, {Q, P}))); }, {}, P, setting(1, {Q, P}), {}},
      {"a new list without the current port: a search of it", config(oneBlock), {},
       [&] { listener_->setPortRange(range(setting(2, {Q}))); }, {Q}, Q, setting(2, {Q}),
       {"Current port " + text(P) + " is not in the range. Trying to listen on new port range"}},
      {"websocket objects without a usable list are ignored", config(oneBlock), {},
       [&] {
         // The four are sent one after another to the same server, and none of them may cause a
         // try, a move or a save.
         for (const Json::Value& sent : {noRangeMember, noPortsMember, setting(0, {Q}), setting(1, {})})
           listener_->setPortRange(range(sent));
       },
       {}, P, oneBlock, {}},
      {"another loopback host: the search starts again at the first port", config(oneBlock), {P},
       [&] {
         // The server sits on P+1 because P was held at its start. With P free again, a search
         // from the first port ends on P, which tells it apart from one that merely binds P+1
         // anew.
         release(P);
         listener_->setServiceUrl("loop.test");
       },
       {P}, P, oneBlock,
       {"stop listening at wss://loop.test:" + text(P1),
        "Updating service url to \"loop.test\" which is different than current listening url \"127.0.0.1\"",
        "Successfully listening at wss://loop.test:" + text(P)}},
      {"hosts that resolve elsewhere are refused", config(oneBlock), {},
       [&] {
         // "mixed.test" is refused like the others, so one address outside loopback among the
         // answers is enough for a refusal.
         for (const char* host : {"mixed.test", "elsewhere.test", "unknown.test"}) listener_->setServiceUrl(host);
       },
       {}, P, oneBlock,
       {"Refusing the service url \"mixed.test" + refusedHost, "Refusing the service url \"elsewhere.test" + refusedHost,
        "Refusing the service url \"unknown.test" + refusedHost}},
      {"the same host: nothing", config(oneBlock), {}, [&] { listener_->setServiceUrl("127.0.0.1"); }, {}, P, oneBlock,
       {}},
      {"an empty list: a new search finds nothing", config(setting(1, {P}), {{"api-port", P}}), {},
       [&] { listener_->setServiceUrl("loop.test"); }, {}, 0, setting(1, {P}), {noNewRange + "[]\n"}},
      {"the api-port is never a browser port", config(oneBlock, {{"api-port", P1}}), {P}, nullptr, {P, P2}, P2, oneBlock,
       {"Leaving out port " + text(P1) + ": it is the transfer client's api-port"}},
      {"nor when the page sends it", config(oneBlock, {{"api-port", Q}}), {},
       [&] { listener_->setPortRange(range(setting(2, {Q}))); }, {Q1}, Q1, setting(2, {Q}),
       {"Leaving out port " + text(Q) + ": it is the transfer client's api-port"}},
      {"a saved host that resolves elsewhere is not taken", config(setting(3, {P}, "mixed.test")), {}, nullptr, {P}, P,
       setting(3, {P}, "mixed.test"),
       {"Ignoring the saved service url \"mixed.test" + refusedHost, "Successfully listening at wss://localhost:" + text(P)}},
      {"the service url line escapes both hosts", config(oneBlock), {}, [&] { listener_->setServiceUrl("loop\n.test"); },
       {P}, P, oneBlock,
       {"Updating service url to \"loop\\n.test\" which is different than current listening url \"127.0.0.1\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server of the previous row goes first: while it still listened on P, this row could not
    // hold P itself.
    listener_.reset();
    for (const auto& entry : held_) ::close(entry.second);
    held_.clear();
    configure(c.config);
    // Held before the start, because the server's first search has to find them busy.
    for (std::uint16_t port : c.heldAtStart) hold(port);
    capture_.clear();
    startServer(false);
    // A row with an action is judged by the lines written during the action. An empty list of
    // tries there means that the action started no search, although the start before it did.
    if (c.act) {
      capture_.clear();
      c.act();
    }
    // Order and repeats count. With api-port P+1 and P held, the expected list is P, P+2: the port
    // left out must not even be tried.
    EXPECT_EQ(tries(), c.tried);
    EXPECT_EQ(listener_->isListening(), c.port != 0);
    EXPECT_EQ(listener_->port(), c.port);
    EXPECT_EQ(listener_->listenFailed(), c.port == 0);
    const Json::Value file = savedFile();
    if (c.port != 0) {
      EXPECT_EQ(file["wsbrowser-port"], static_cast<int>(c.port));
      EXPECT_TRUE(reachable(c.port));
    } else {
      // In the two rows that end without a port, the configuration has no "wsbrowser-port", so
      // both sides are null: a failed search must not save one.
      EXPECT_EQ(file["wsbrowser-port"], c.config["wsbrowser-port"]);
    }
    // Compared as a whole JSON value, so the order of the ports and the presence of "serviceurl"
    // count too.
    EXPECT_EQ(file["wsbrowser-setting"], c.savedSetting) << JsonValueHelper::styledText(file["wsbrowser-setting"]);
    for (const std::string& ending : c.lines) EXPECT_TRUE(capture_.hasLineEndingWith(ending)) << ending;
  }
}

TEST_F(PortSelectionTest, APortWhoseAcceptingKeepsFailingIsLeftAfterThreeAttempts) {
  configureSetting(setting(3, {P}));
  // Started without the ready event, so the failing port can be set before the search begins.
  startServerWithoutReady();
  listener_->failAcceptOn = P;
  capture_.clear();
  SystemReadyEvent::publish(SystemReadyEvent{});
  // The checks follow the event without waiting, which relies on the search running inside
  // publish. The block is P..P+2, and the walk goes on to P+1 after the third failure on P.
  EXPECT_EQ(tries(), (std::vector<std::uint16_t>{P, P, P, plus(P, 1)}));
  EXPECT_EQ(listener_->failedAccepts.load(), WSBrowserListener::kAcceptAttempts);
  EXPECT_EQ(listener_->port(), plus(P, 1));
  EXPECT_TRUE(reachable(plus(P, 1)));
}

TEST_F(PortSelectionTest, TheFirstSearchWaitsForTheSystemReadyEvent) {
  configureSetting(setting(1, {P}));
  startServerWithoutReady();
  EXPECT_TRUE(tries().empty());
  EXPECT_FALSE(listener_->isListening());
  SystemReadyEvent::publish(SystemReadyEvent{});  // after start: the search runs now
  EXPECT_EQ(tries(), std::vector<std::uint16_t>{P});
  EXPECT_TRUE(reachable(P));
  SystemReadyEvent::publish(SystemReadyEvent{});  // once only
  EXPECT_EQ(tries(), std::vector<std::uint16_t>{P});

  // Ready before start: start searches.
  listener_.reset();
  // The tries of the first server must not count for the second.
  capture_.clear();
  // Built by hand, since the event has to fall between initialize and start.
  listener_ = std::make_unique<browser_test::TestBrowserListener>();
  listener_->initialize();
  // The tries are read from log lines, so the level has to be set before the search writes them.
  logger::get_logger("WSBrowserListener")->set_level(logger::trace);
  SystemReadyEvent::publish(SystemReadyEvent{});
  listener_->start();
  EXPECT_EQ(tries(), std::vector<std::uint16_t>{P});
  EXPECT_TRUE(listener_->isListening());
}

// A name whose resolution answers loopback, then the wildcard address: whatever the order of the
// answers, every port of the list is bound on loopback or not at all.
TEST_F(PortSelectionTest, AHostWhoseAnswersChangeIsNeverBoundBeyondLoopback) {
  using Answers = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Answers answers;  // one per resolution of "flip.test", in order; the last one repeats
    bool listens;     // on 127.0.0.1 at the end (else nowhere)
  };
  const std::vector<std::string> lo{"127.0.0.1"}, any{"0.0.0.0"}, any6{"::"};
  // The first answer goes to the check of the host, the later ones to what follows. In the first
  // row nothing after the check is loopback, so no port may be bound; in the rows that listen,
  // loopback answers come up again or the host is refused and the old one stays. Which port of the
  // block is used is left open.
  const Case cases[] = {
      {"loopback for the check, the wildcard ever after", {lo, any}, false},
      {"loopback twice, then the wildcard", {lo, lo, any}, true},
      {"loopback and the wildcard in turn", {lo, any, lo, any, lo, any, lo, any}, true},
      {"loopback, then the IPv6 wildcard", {lo, lo, any6}, true},
      {"loopback and the wildcard in one answer: refused, the server stays where it was", {{"127.0.0.1", "0.0.0.0"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_.reset();
    configureSetting(setting(3, {P}));
    // Shared and atomic, so copies of the resolver count together, also when they are called from
    // different threads.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    const Answers answers = c.answers;
    listener_ = std::make_unique<browser_test::TestBrowserListener>([calls, answers](const std::string& name) {
      if (name != "flip.test") return browser_test::resolveTestName(name);
      // fetch_add returns the count before the call. For {lo, lo, any} the indices are 0, 1, 2, 2
      // and so on: the last answer repeats for as long as the server asks.
      return answers[std::min(calls->fetch_add(1), answers.size() - 1)];
    });
    listener_->initialize();
    listener_->start();
    SystemReadyEvent::publish(SystemReadyEvent{});
    // The server must first be up under 127.0.0.1. That start does not ask for "flip.test", so the
    // first scripted answer is still unused when the host changes.
    ASSERT_EQ(listener_->port(), P);
    listener_->setServiceUrl("flip.test");
    std::set<std::string> bound;
    for (int offset = 0; offset < 3; ++offset)
      for (const std::string& address : test_support::listeningAddresses(plus(P, offset))) bound.insert(address);
    if (c.listens) {
      EXPECT_TRUE(listener_->isListening());
      EXPECT_EQ(bound, std::set<std::string>{"127.0.0.1"});
      EXPECT_TRUE(reachable(listener_->port()));
    } else {
      EXPECT_FALSE(listener_->isListening());
      // The message is evaluated on failure alone, when the set has a first element.
      EXPECT_TRUE(bound.empty()) << *bound.begin();
    }
  }
}

TEST_F(PortSelectionTest, ConcurrentPortRangesWhileAPageConnectsEndInOneConsistentState) {
  configureSetting(setting(1, {P}));
  startServer();
  // Neither list holds P or the port of the other, so whichever call comes second must move the
  // server again.
  const Json::Value toQ = setting(1, {Q});
  const Json::Value toQ1 = setting(1, {plus(Q, 1)});
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::uint16_t before = listener_->port();
    // The page races with the move away from its port, so it may be refused or cut off at any
    // step. Its outcome is not checked; it is there to keep the server busy with a connection.
    std::thread page([&] {
      WsTestClient client;
      if (client.connect(before) &&
          client.upgrade({"Host: 127.0.0.1:" + std::to_string(before), std::string("Origin: ") + browser_test::kOrigin}) == 101)
        client.sendText(kAck);
    });
    // The lists change threads with the parity of the round: in round 0 this thread sends Q+1 and
    // the other Q, in round 1 the reverse.
    std::thread first([&] { listener_->setPortRange(range(round % 2 ? toQ : toQ1)); });
    std::thread second([&] { listener_->setPortRange(range(round % 2 ? toQ1 : toQ)); });
    first.join();
    second.join();
    page.join();
    const std::uint16_t now = listener_->port();
    // Either call may come last, so both ports are right.
    EXPECT_TRUE(now == Q || now == plus(Q, 1)) << now;
    EXPECT_TRUE(listener_->isListening());
    const Json::Value file = savedFile();
    EXPECT_EQ(file["wsbrowser-port"], static_cast<int>(now));
    // The saved list must be the one of the port in use. A list from one call with a port from the
    // other would fail here.
    EXPECT_EQ(file["wsbrowser-setting"], setting(1, {now}));
    EXPECT_TRUE(reachable(now));
    // Back to the first list for the next round.
    listener_->setPortRange(range(setting(1, {P})));
    // Stops the test if the server is not back, since the next round takes P as its starting
    // point.
    ASSERT_EQ(listener_->port(), P);
  }
}

}  // namespace
