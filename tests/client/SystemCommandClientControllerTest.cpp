/*
 * Drives the client's shutdown controller in one process, with a real command channel, session
 * controller and event notifier around it and fakes for the peer sessions, the system event broker
 * and the transfer manager. A test hands a request to the channel; frames sent to peers and
 * published shutdowns then land in one journal under one mutex, so their order can be checked. The
 * tests poll that journal, since results may come from other threads. The services must be in the
 * container before the channel and the controller start, and must stay there until both have
 * stopped.
 */
#include "client/SystemCommandClientController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ITransferManager.h"
#include "modules/Command.h"
#include "modules/EventNotifier.h"
#include "modules/ISystemEventBroker.h"
#include "modules/RemoteCmdChannel.h"
#include "modules/SessionController.h"
#include "modules/SystemCommand.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/StubJsonConfig.h"

using client::SystemCommandClientController;
using client::RunTransferTask;
using client::ITransferManager;

namespace {

// A peer's session: records every message in the shared journal as "<name>: <text>".
class JournalSession : public ISession {
 public:
  JournalSession(SessionId id, std::string name, std::vector<std::string>& journal, std::mutex& mutex)
      : id_(std::move(id)), name_(std::move(name)), journal_(journal), mutex_(mutex) {}
  SessionId id() const override { return id_; }
  std::string name() const override { return name_; }
  // The empty indentation makes the writer put the value on one line without spaces, so a test can
  // compare a whole entry as text. JsonCpp keeps object members sorted by name, which makes that
  // text predictable.
  bool send(const Json::Value& value) override {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return send(Json::writeString(builder, value));
  }
  // The mutex belongs to the fixture and is shared by the sessions and the bus, so entries from
  // different threads get one definite order.
  bool send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(name_ + ": " + text);
    return true;
  }

 private:
  SessionId id_;
  std::string name_;
  // A reference into the fixture: the journal and its mutex must outlive the session, which is why
  // the fixture declares both ahead of its session controller.
  std::vector<std::string>& journal_;
  std::mutex& mutex_;
};

// Holds `held` transfers; cancelAll announces their end unless they never end.
struct FakeManager : ITransferManager {
  void runTransfer(const std::string&) override {}
  bool hasTransfers() override { return held > 0; }
  std::shared_ptr<TransferId> startUpload(const RunTransferTask&) override { return nullptr; }
  std::shared_ptr<TransferId> startDownload(const RunTransferTask&) override { return nullptr; }
  bool removeTransfer(const std::string&) override { return false; }
  // With neverEnd only the counter moves, which leaves the controller waiting for an end that does
  // not come. Otherwise held drops to 0 before the event is published, so a handler that asks
  // hasTransfers on that event gets false.
  void cancelAll() override {
    ++cancelAlls;
    if (!neverEnd) {
      held = 0;
      ServiceContainer::resolve<IEventNotifier>()->publish(UserCommandMessage(UserCommandType::ALL_TRANSFERS_COMPLETED));
    }
  }
  // Atomic because the controller's side may change or read them while the test thread polls.
  // neverEnd is a plain bool, so set it before the request is handed in.
  std::atomic<int> held{0}, cancelAlls{0};
  bool neverEnd = false;
};

// Writes to the same journal under the same mutex as the peer sessions, so a published shutdown
// has its place among the frames. Both pointers are unset until the fixture's constructor fills
// them; nothing may publish before that.
struct RecordingBus : ISystemEventBroker {
  void publishSystemCommand(const SystemCommand& command) override {
    std::lock_guard<std::mutex> lock(*mutex);
    journal->push_back("Shutdown published " + std::to_string(command.type));
  }
  void registerSystemCommandHandler(ISystemEventHandler*) override {}
  void removeSystemCommandHandler(ISystemEventHandler*) override {}
  std::vector<std::string>* journal;
  std::mutex* mutex;
};

// Reading with >> throws on text that is not JSON, so a malformed frame ends the test with an
// exception instead of passing as an empty value.
Json::Value parsed(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  in >> root;
  return root;
}

class SystemCommands : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the controller is already built while the
  // container is still being filled. It can count on the services only from start() on, which
  // therefore comes last.
  SystemCommands() {
    logger::get_logger("SystemCommandClientController")->set_level(logger::debug);
    bus.journal = &journal;
    bus.mutex = &mutex;
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<ISessionController>(&sessions);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<ISystemEventBroker>(&bus);
    ServiceContainer::registerInstance<ITransferManager>(&manager);
    channel.initialize();
    // A low threshold keeps the test without a user process short: it polls for at most ten
    // seconds until the "timeout" answer and the shutdown have come.
    channel.setTimeoutThreshold(1);
    channel.start();
    controller.start();
  }
  // The controller stops first, while the channel and the notifier still run. The container is
  // emptied last, so a stop that looks up a service finds it, and before the members it points to
  // are destroyed.
  ~SystemCommands() override {
    controller.stop();
    channel.stop();
    notifier.stop();
    channel.cleanup();
    ServiceContainer::clear();
  }

  // No connection is needed: the factory given to the session controller ignores it and builds a
  // JournalSession from the id and name.
  void session(const std::string& name) { sessions.createSession(nullptr, name); }
  // A request from a peer, as the local link hands it to the channel.
  std::shared_ptr<CommandRequest> receive(const std::string& name, const std::string& from) {
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName(name);
    request->setSessionName(from);
    channel.onRecvRequest(request);
    // Handed back so that a test can compare command ids and build the peer's response from the
    // same request.
    return request;
  }
  // Returns a copy made under the lock, so callers can walk through it while other threads go on
  // adding entries.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
  }
  // The part may stand anywhere in an entry. Callers pass a session name with its colon and space,
  // so a frame to the watchdog that only mentions TessarinUser in its JSON is not counted as one
  // to the user.
  std::size_t count(const std::string& part) {
    std::size_t n = 0;
    for (const auto& entry : entries()) n += entry.find(part) != std::string::npos;
    return n;
  }
  // The envelope inside the last frame sent to a session of that name.
  Json::Value lastEnvelopeTo(const std::string& name) {
    // Searches a copy from the back for the newest entry with this prefix. Its text is parsed
    // twice, because the frame's "payload" member is a string that itself holds JSON.
    const auto all = entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->rfind(name + ": ", 0) == 0) return parsed(parsed(it->substr(name.size() + 2))["payload"].asString());
    // With no such frame the result is a null value, whose members read as empty strings; an
    // expected "ok" then fails as a plain mismatch.
    return Json::Value();
  }

  std::mutex mutex;
  std::vector<std::string> journal;
  StubJsonConfig config{"debug"};
  RemoteCmdChannel channel;
  SessionController sessions{[this](const SessionId& id, const std::string& name, std::shared_ptr<IClientConnection>) {
    return std::make_shared<JournalSession>(id, name, journal, mutex);
  }};
  EventNotifier notifier;
  RecordingBus bus;
  FakeManager manager;
  LineCapture capture;
  // Declared last, so it is destroyed first, before the services and the journal it works with.
  // The 300 ms limit the drain, so tests with a transfer that never ends still finish quickly.
  SystemCommandClientController controller{std::chrono::milliseconds(300)};
};

TEST_F(SystemCommands, ShutdownIsRefusedWhileATransferIsHeld) {
  session("TessarinUser");
  manager.held = 1;
  receive("shutdown", "TessarinUser");
  ASSERT_TRUE(pollUntil([&] { return count("TessarinUser: ") == 1; }));
  EXPECT_EQ(lastEnvelopeTo("TessarinUser")["status"].asString(), "error");
  EXPECT_EQ(count("Shutdown published"), 0u);
}

TEST_F(SystemCommands, ShutdownTellsTheWatchdogThenAnswersThenStops) {
  session("TessarinUser");
  session("TessarinWatchdog");
  receive("shutdown", "TessarinUser");
  // The shutdown is expected to be the last of three entries, so once it is there the other two
  // can be checked without more polling.
  ASSERT_TRUE(pollUntil([&] { return count("Shutdown published 3") == 1; }));
  const auto all = entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], R"(TessarinWatchdog: {"status":"shut_down","type":"system_status"})");
  EXPECT_EQ(all[1].rfind("TessarinUser: ", 0), 0u);
  EXPECT_EQ(lastEnvelopeTo("TessarinUser")["status"].asString(), "ok");
}

TEST_F(SystemCommands, ShutdownWithoutAWatchdogStillStops) {
  session("TessarinUser");
  receive("shutdown", "TessarinUser");
  ASSERT_TRUE(pollUntil([&] { return count("Shutdown published 3") == 1; }));
  EXPECT_TRUE(capture.hasLineContaining(
      "Cannot send shutdown command to \"TessarinWatchdog\" sessions. No open sessions available."));
}

TEST_F(SystemCommands, MaintenanceForwardsDrainsAnswersTheWatchdogAndStops) {
  session("TessarinUser");
  session("TessarinWatchdog");
  manager.held = 2;
  auto request = receive("maintenance_shutdown", "TessarinWatchdog");
  ASSERT_TRUE(pollUntil([&] { return count("TessarinUser: ") == 1; }));
  const Json::Value forwarded = lastEnvelopeTo("TessarinUser");
  // The forwarded request keeps the watchdog's command id, which ties the user's answer to it.
  EXPECT_EQ(forwarded["cmdid"].asString(), request->getCommandId());
  EXPECT_EQ(forwarded["cmdname"].asString(), "maintenance_shutdown");
  EXPECT_EQ(manager.cancelAlls, 0);  // nothing is cancelled before the user process answers

  auto answer = std::make_shared<CommandResponse>(request);
  answer->setSessionName("TessarinUser");
  answer->setStatus("ok");
  answer->setPayload("user says ok");
  channel.onRecvResponse(answer);

  ASSERT_TRUE(pollUntil([&] { return count("Shutdown published 3") == 1; }));
  EXPECT_EQ(manager.cancelAlls, 1);
  const Json::Value toWatchdog = lastEnvelopeTo("TessarinWatchdog");
  // The user's answer named TessarinUser. What goes on to the watchdog has to carry the watchdog's
  // own session name, with the id of the request it sent.
  EXPECT_EQ(toWatchdog["sessname"].asString(), "TessarinWatchdog");
  EXPECT_EQ(toWatchdog["cmdid"].asString(), request->getCommandId());
  EXPECT_EQ(toWatchdog["status"].asString(), "ok");
  EXPECT_TRUE(capture.hasLineContaining("No transfers running. Sending MAINTENANCE_SHUTDOWN response"));
  const auto all = entries();
  EXPECT_EQ(all.back(), "Shutdown published 3");  // the answer leaves before the client stops
}

TEST_F(SystemCommands, MaintenanceWithoutAUserProcessGoesOnWithTimeout) {
  session("TessarinWatchdog");
  receive("maintenance_shutdown", "TessarinWatchdog");
  // Nobody answers the forwarded request, so the channel's timeout has to pass first; hence the
  // longer polling limit.
  ASSERT_TRUE(pollUntil([&] { return count("Shutdown published 3") == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(lastEnvelopeTo("TessarinWatchdog")["status"].asString(), "timeout");
}

TEST_F(SystemCommands, ASecondMaintenanceDuringTheDrainIsAnsweredOnceWithOneShutdown) {
  session("TessarinUser");
  session("TessarinWatchdog");
  manager.neverEnd = true;
  manager.held = 1;
  auto first = receive("maintenance_shutdown", "TessarinWatchdog");
  ASSERT_TRUE(pollUntil([&] { return count("TessarinUser: ") == 1; }));
  auto answer = std::make_shared<CommandResponse>(first);
  answer->setStatus("ok");
  channel.onRecvResponse(answer);
  // The cancel shows that the first drain has begun, and neverEnd keeps it open, so the next
  // request is sure to be sent during it.
  ASSERT_TRUE(pollUntil([&] { return manager.cancelAlls == 1; }));
  auto second = receive("maintenance_shutdown", "TessarinWatchdog");

  // The transfer never ends: the drain's own limit (300 ms here) lets the answers go.
  ASSERT_TRUE(pollUntil([&] { return count("Shutdown published 3") == 1; }));
  // Both requests are answered although just one shutdown is published; the newest answer must
  // belong to the second request.
  ASSERT_TRUE(pollUntil([&] { return count("TessarinWatchdog: ") == 2; }));
  EXPECT_EQ(count("TessarinUser: "), 1u);  // the second was not forwarded
  EXPECT_EQ(lastEnvelopeTo("TessarinWatchdog")["cmdid"].asString(), second->getCommandId());
  EXPECT_EQ(lastEnvelopeTo("TessarinWatchdog")["status"].asString(), "ok");
  EXPECT_TRUE(capture.hasLineContaining("Transfers still running after 300 ms of the maintenance shutdown"));
  // Leaves time for a second shutdown to show up before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count("Shutdown published"), 1u);
}

// Found by fuzzing the controllers: the limit thread of a drain that had just ended, when it woke only
// after the next maintenance shutdown had begun, went on waiting its whole limit (two minutes), and the
// next round's answer handler waited for it; at its end it would have answered the next round early.
TEST_F(SystemCommands, BackToBackMaintenanceRoundsNeverWaitForTheLimitOfAnEarlierOne) {
  session("TessarinUser");
  session("TessarinWatchdog");
  manager.neverEnd = true;  // the rounds end by the test's "All transfers completed"
  // This controller is not started: the test calls its handlers directly, in the order request,
  // answer, end. With a limit of an hour, a round that waits for an old limit shows as a hang and
  // not as a delay.
  SystemCommandClientController patient{std::chrono::hours(1)};
  // Each round's answer comes right after the end of the round before, as fast as the peers can send
  // them; should a handler wait for an earlier limit, the guard stops the controller (which lets it
  // go) so that the test ends and fails.
  std::atomic<bool> finished{false}, stuck{false};
  // Watches for at most 3000 steps of 10 ms, that is 30 seconds, and leaves within one step once
  // finished is set.
  std::thread guard([&] {
    for (int i = 0; i < 3000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
      // Set before stop(), so that when the blocked handler returns the loop already sees it and
      // begins no further round.
      stuck = true;
      patient.stop();
    }
  });
  for (int round = 0; round < 50 && !stuck; ++round) {
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName("maintenance_shutdown");
    patient.onMaintenanceShutdownRequest(request);
    auto answer = std::make_shared<CommandResponse>(request);
    answer->setStatus("ok");
    patient.onMaintenanceShutdownResponse(answer);
    UserCommandMessage completed(UserCommandType::ALL_TRANSFERS_COMPLETED);
    patient.onAllTransfersCompleted(completed);
  }
  finished = true;
  // The join has to come before the assertion: ASSERT_FALSE returns on failure, and destroying a
  // thread that is still joinable ends the process.
  guard.join();
  ASSERT_FALSE(stuck) << "a round waited for the limit of the round before";
  EXPECT_EQ(count("Shutdown published 3"), 50u);
  EXPECT_FALSE(capture.hasLineContaining("Transfers still running after"));
}

TEST_F(SystemCommands, StopDuringTheDrainDropsTheAnswer) {
  session("TessarinUser");
  session("TessarinWatchdog");
  manager.neverEnd = true;
  auto request = receive("maintenance_shutdown", "TessarinWatchdog");
  ASSERT_TRUE(pollUntil([&] { return count("TessarinUser: ") == 1; }));
  auto answer = std::make_shared<CommandResponse>(request);
  answer->setStatus("ok");
  channel.onRecvResponse(answer);
  ASSERT_TRUE(pollUntil([&] { return manager.cancelAlls == 1; }));
  controller.stop();
  // The end is announced after the stop and must have no effect; the sleep that follows also takes
  // the test past the 300 ms limit, the other way a drain can end.
  notifier.publish(UserCommandMessage(UserCommandType::ALL_TRANSFERS_COMPLETED));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the drain limit
  EXPECT_EQ(count("TessarinWatchdog: "), 0u);
  EXPECT_EQ(count("Shutdown published"), 0u);
  // The fixture's destructor stops the controller again, so this keeps starts and stops in pairs.
  controller.start();
}

}  // namespace
