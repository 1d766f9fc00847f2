/*
 * Runs the controller between the real notifier, which stands for the user interface, and a fake
 * remote command channel. A message published on the notifier makes the controller send a command;
 * the test waits for it by polling, answers it through the kept callback, and reads the effects
 * from the reply, the fakes' counters and the captured log. The services are registered before the
 * controller starts, because start() throws when they are missing. The other tests cover commands
 * arriving from the channel, answers that come after a stop, and work done without the channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/AppPathConfigurator.h"
#include "common/AutoLaunchRegistration.h"
#include "config/JsonConfig.h"
#include "modules/EventNotifier.h"
#include "modules/IMsgProvider.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/SystemCommandUserController.h"
#include "modules/base/IUiFailureReport.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

// Keeps what is sent and registered; the test answers the requests itself.
class FakeChannel : public IRemoteCmdChannel {
 public:
  // The callback is kept with its request so that a test can answer when it likes, even after the
  // controller has been destroyed.
  struct Sent {
    std::shared_ptr<CommandRequest> request;
    ResponseCallback callback;
  };

  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({std::move(request), std::move(callback)});
  }
  void sendResponse(std::shared_ptr<CommandResponse> response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.push_back(std::move(response));
  }
  void registerCommandHandler(const std::string& name, CommandHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace keeps the first handler of a name; a second registration has no effect until the
    // name is unregistered.
    handlers_.emplace(name, std::move(handler));
  }
  void unregisterCommandHandler(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(name);
  }
  void removeCallback(const std::string&) override {}
  void onRecvRequest(std::shared_ptr<CommandRequest>) override {}
  void onRecvResponse(std::shared_ptr<CommandResponse>) override {}

  // Returns a copy taken under the lock, since the controller may add a request from another
  // thread while the test polls.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::shared_ptr<CommandResponse>> responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  // Returns an empty function for an unknown name. The copy lets the test call the handler without
  // the lock; the handler calls sendResponse(), which takes the same mutex.
  CommandHandler handler(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handlers_.find(name);
    return found == handlers_.end() ? CommandHandler() : found->second;
  }
  // Answers the request like the channel does: on a thread of its own.
  static void answer(const Sent& sent, const std::string& status) {
    auto response = std::make_shared<CommandResponse>(sent.request);
    response->setStatus(status);
    // The join means that the callback has finished when answer() returns, so its direct effects
    // can be checked without polling.
    std::thread([callback = sent.callback, response] { callback(response); }).join();
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::shared_ptr<CommandResponse>> responses_;
  std::map<std::string, CommandHandler> handlers_;
};

struct FakeMsgProvider : IMsgProvider {
  void leaveAllSessions() override { ++leaves; }
  // Atomic because it is raised on the answering thread and read by the test.
  std::atomic<int> leaves{0};
};

struct FakeRegistration : AutoLaunchRegistration {
  bool exists() override { return present; }
  bool create(std::uint32_t) override { return true; }
  bool enableExisting() override { return true; }
  bool disable() override {
    ++disables;
    return true;
  }
  bool enable(std::uint32_t) override { return true; }
  // Whether the auto-launch entry exists; a test clears it before the quit to see that disable()
  // is then not called.
  std::atomic<bool> present{true};
  std::atomic<int> disables{0};
};

// Reads no file; it only supplies the port that the time-out message has to name.
struct PortConfig : JsonConfig {
  explicit PortConfig(std::uint16_t port) : JsonConfig(fileops::FilePath()), port(port) {}
  std::uint16_t getApiPort() const override { return port; }
  std::uint16_t port;
};

class SystemCommandTest : public ::testing::Test {
 protected:
  SystemCommandTest() {
    logger::get_logger("SystemCommandUserController")->set_level(logger::debug);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<IMsgProvider>(&provider);
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    // Hands out the fixture's own registration, so that the test sees what the controller does to
    // it.
    controller = std::make_unique<SystemCommandUserController>([this] { return registration; });
    controller->initialize();
    controller->start();
  }
  ~SystemCommandTest() override {
    // The controller goes first, while the services it uses are still registered; then the
    // notifier stops delivering, and last the container forgets the pointers to the members about
    // to be destroyed.
    controller.reset();
    notifier.stop();
    ServiceContainer::clear();
  }

  // The user interface's "Quit" request; answers the "shutdown" it causes with `status` and returns the
  // reply the user interface receives.
  UserCommandMessage quitAnswered(const std::string& status) {
    UserCommandMessage quit(QUIT);
    std::promise<UserCommandMessage> reply;
    // The reply comes only after the channel has answered, so the request is sent first and the
    // future read at the end.
    notifier.sendRequest(quit, [&](UserCommandMessage& message) { reply.set_value(message); });
    EXPECT_TRUE(pollUntil([&] { return channel.sent().size() == 1; }));
    // If the poll above ran out, at(0) throws instead of reading past the end.
    const FakeChannel::Sent sent = channel.sent().at(0);
    EXPECT_EQ(sent.request->getCommandName(), "shutdown");
    EXPECT_EQ(sent.request->getPayload(), "");
    FakeChannel::answer(sent, status);
    UserCommandMessage answer = reply.get_future().get();
    // The reply repeats the id and type of the request and takes over the channel's status
    // unchanged.
    EXPECT_EQ(answer.getId(), quit.getId());
    EXPECT_EQ(answer.getUserCommandType(), QUIT);
    EXPECT_EQ(answer.getStatus(), status);
    return answer;
  }

  EventNotifier notifier;
  FakeChannel channel;
  FakeMsgProvider provider;
  PortConfig config{12345};
  std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
  std::unique_ptr<SystemCommandUserController> controller;
  LineCapture lines;
};

const char kDisabling[] = "Disabling auto-launch mechanism because the App was quit from the menu";

TEST_F(SystemCommandTest, QuitAnsweredOkSwitchesAutoLaunchOffAndLeaves) {
  const UserCommandMessage reply = quitAnswered("ok");
  // A successful quit carries no error text for the user interface.
  EXPECT_EQ(reply.getValue("quitError"), "");
  EXPECT_EQ(registration->disables, 1);
  EXPECT_EQ(provider.leaves, 1);
  EXPECT_TRUE(lines.hasLineEndingWith(kDisabling));
}

TEST_F(SystemCommandTest, QuitAnsweredOkWithoutTaskStillLeaves) {
  // With no entry to switch off, both disable() and its log line are skipped, but the sessions are
  // left all the same.
  registration->present = false;
  quitAnswered("ok");
  EXPECT_EQ(registration->disables, 0);
  EXPECT_EQ(provider.leaves, 1);
  EXPECT_FALSE(lines.hasLineContaining(kDisabling));
}

TEST_F(SystemCommandTest, QuitTimeoutNamesThePortAndKeepsAutoLaunch) {
  const UserCommandMessage reply = quitAnswered("timeout");
  EXPECT_EQ(reply.getValue("quitError"),
            "Tessarin App websocket connection is in a bad state - cannot communicate via localhost port 12345. "
            "Please see the Tessarin App Troubleshooting docs for more information");
  // Without a confirmed shutdown nothing is undone: auto-launch stays on and the sessions stay
  // joined.
  EXPECT_EQ(registration->disables, 0);
  EXPECT_EQ(provider.leaves, 0);
}

TEST_F(SystemCommandTest, QuitErrorChangesNothing) {
  const UserCommandMessage reply = quitAnswered("error");
  // Unlike a time-out, an error answer brings no text; the user interface learns of it by the
  // status alone.
  EXPECT_EQ(reply.getValue("quitError"), "");
  EXPECT_EQ(registration->disables, 0);
  EXPECT_EQ(provider.leaves, 0);
}

TEST_F(SystemCommandTest, MaintenanceShutdownAnsweredAndPublished) {
  std::promise<UserCommandMessage> published;
  // Subscribed before the handler runs, or the message it publishes would be missed.
  notifier.subscribe(MAINTENANCE_SHUTDOWN, [&](UserCommandMessage& message) { published.set_value(message); });
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName("maintenance_shutdown");
  request->setSessionName("TessarinUser");
  const auto handler = channel.handler("maintenance_shutdown");
  ASSERT_TRUE(handler);
  // Called directly on the test's thread, so the response is there on return; the published
  // message travels through the notifier and is awaited by its future.
  handler(request);

  ASSERT_EQ(channel.responses().size(), 1u);
  const auto response = channel.responses().at(0);
  EXPECT_EQ(response->getStatus(), "ok");
  // The command id ties the response to its request on the other side.
  EXPECT_EQ(response->getCommandId(), request->getCommandId());
  EXPECT_EQ(response->getCommandName(), "maintenance_shutdown");
  const UserCommandMessage message = published.get_future().get();
  EXPECT_EQ(message.getStatus(), "ok");
}

TEST_F(SystemCommandTest, NetworkChangedSendsAndLogsTheAnswer) {
  UserCommandMessage changed(NETWORK_IP_CHANGED);
  // The spaces here are missing from the logged text below: the payload is parsed and written out
  // again in compact form.
  changed.setPayload(R"({"context": "networkchanged", "type": "event"})");
  notifier.publish(changed);
  ASSERT_TRUE(pollUntil([&] { return channel.sent().size() == 1; }));
  const FakeChannel::Sent sent = channel.sent().at(0);
  EXPECT_EQ(sent.request->getCommandName(), "network_changed");
  // The payload is only logged; the command itself goes out empty.
  EXPECT_EQ(sent.request->getPayload(), "");
  EXPECT_TRUE(lines.hasLineContaining(
      "SystemCommandUserController detects network changed: {\"context\":\"networkchanged\",\"type\":\"event\"}"));
  FakeChannel::answer(sent, "error");
  EXPECT_TRUE(lines.hasLineEndingWith("Remote command channel response: error"));

  // Found by fuzzing the user side: a payload that was not JSON was logged as it came, line breaks and
  // secrets included.
  lines.clear();
  // The first 21 bytes are the brace, the key, the colon and the value, and the line break is the
  // 22nd. The parser skips it and fails at offset 22, counted from 0, on the 2 of the date, where
  // a comma or closing brace is needed. The 27 characters after the break bring the length to 49.
  changed.setPayload("{\"password\":\"hunter2\"\n2026-01-01 [Forged-ERROR] x");
  notifier.publish(changed);
  // The first request is still in the list, so the new one makes two.
  ASSERT_TRUE(pollUntil([&] { return channel.sent().size() == 2; }));
  EXPECT_TRUE(lines.hasLineContaining("SystemCommandUserController detects network changed: 49 bytes, not JSON at byte 22"));
  EXPECT_FALSE(lines.hasLineContaining("hunter2"));
}

TEST_F(SystemCommandTest, AfterStopNothingIsSent) {
  controller->stop();
  // An empty function: stop() has unregistered the command as well as ended the subscriptions.
  EXPECT_FALSE(channel.handler("maintenance_shutdown"));
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  notifier.publish(UserCommandMessage(QUIT));
  // A marker published last: once it arrives, the two before it have been delivered (or dropped).
  std::promise<void> marker;
  // Works as a marker because the notifier delivers in the order of publication.
  notifier.subscribe(SAVE_LOGS, [&](UserCommandMessage&) { marker.set_value(); });
  notifier.publish(UserCommandMessage(SAVE_LOGS));
  marker.get_future().get();
  EXPECT_TRUE(channel.sent().empty());
}

TEST_F(SystemCommandTest, AnswerAfterTheControllerHasGoneIsDropped) {
  bool replied = false;
  notifier.sendRequest(UserCommandMessage(QUIT), [&](UserCommandMessage&) { replied = true; });
  ASSERT_TRUE(pollUntil([&] { return channel.sent().size() == 1; }));
  controller->stop();
  // From here on the kept callback outlives its controller, so it must notice that and neither
  // reply, switch anything off nor leave sessions.
  controller.reset();
  FakeChannel::answer(channel.sent().at(0), "ok");  // up to the channel's time-out later
  EXPECT_FALSE(replied);
  EXPECT_EQ(registration->disables, 0);
  EXPECT_EQ(provider.leaves, 0);
}

TEST_F(SystemCommandTest, AnswerAfterStopStillReachesTheUserInterface) {
  std::promise<UserCommandMessage> reply;
  notifier.sendRequest(UserCommandMessage(QUIT), [&](UserCommandMessage& message) { reply.set_value(message); });
  ASSERT_TRUE(pollUntil([&] { return channel.sent().size() == 1; }));
  // Stopped but not destroyed: a quit already under way is still completed, with its reply and the
  // leaving of sessions.
  controller->stop();
  FakeChannel::answer(channel.sent().at(0), "ok");
  EXPECT_EQ(reply.get_future().get().getStatus(), "ok");
  EXPECT_EQ(provider.leaves, 1);
}

TEST_F(SystemCommandTest, SaveLogsPacksTheLogs) {
  TempFolder folder;
  AppPathConfigurator paths{fileops::FilePath(folder.path())};
  ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
  std::filesystem::create_directories(folder.file("Logs"));
  // The temporary stream is closed at the end of the statement, so the line is on disk before the
  // packing is asked for.
  std::ofstream(folder.file("Logs/TessarinUser.log")) << "a line";
  // The success line that the test waits for has to pass the log level.
  logger::get_logger("CompressLogService")->set_level(logger::info);
  notifier.publish(UserCommandMessage(SAVE_LOGS));
  ASSERT_TRUE(pollUntil([&] { return lines.hasLineEndingWith("Successfully compressed log files"); }));
  EXPECT_TRUE(std::filesystem::exists(folder.file("Logs/DebugLogs.zip")));
  // Saving logs is handled locally and sends no remote command.
  EXPECT_TRUE(channel.sent().empty());
}

// A debug-mode switch that fails (the configuration cannot be written) ran on the notifier's thread
// and ended in a log line only: the user interface, which asked for it, never heard. The failure, with
// its cause, reaches the log and the user interface's failure report (the host's exception callbacks).
struct RecordingFailures : IUiFailureReport {
  // Called on the notifier's thread while the test polls get(), hence the lock in both.
  void report(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(text);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

TEST_F(SystemCommandTest, AFailedDebugModeSwitchReachesTheLogAndTheUserInterface) {
  TempFolder folder;
  AppPathConfigurator paths{fileops::FilePath(folder.path())};
  ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
  // The folder named missing is never created, so writing the file fails, while the values parsed
  // next live in memory only.
  JsonConfig unwritable{fileops::FilePath(folder.file("missing/TessarinClient.json"))};
  ASSERT_TRUE(unwritable.parse("{\"log-level\": \"info\"}"));
  // Replaces the fixture's configuration after the controller has started; the path in the
  // expected text shows that the switch uses the one registered now.
  ServiceContainer::registerInstance<IJsonConfig>(&unwritable);
  RecordingFailures failures;
  ServiceContainer::registerInstance<IUiFailureReport>(&failures);
  const std::string text = "Debug mode not switched: the configuration could not be written to " +
                           folder.file("missing/TessarinClient.json") + ": No such file or directory";
  notifier.publish(UserCommandMessage(DEBUG_MODE));
  ASSERT_TRUE(pollUntil([&] { return !failures.get().empty(); }));
  // The report and the log line share the same cause and differ only in what stands before it.
  EXPECT_EQ(failures.get(), std::vector<std::string>{"Debug Mode: " + text});
  // Read without polling, so the line has to be logged before the failure is reported.
  EXPECT_TRUE(lines.hasLineEndingWith("Failed to handle Debug Mode: " + text));
  // The level in memory stays as it was when the write fails.
  EXPECT_EQ(unwritable.getLogLevel(), "info");
}

TEST(SystemCommandModule, MissingServicesFailThePhase) {
  // Makes sure that no service of an earlier test is found.
  ServiceContainer::clear();
  SystemCommandUserController controller([] { return std::make_shared<FakeRegistration>(); });
  EXPECT_EQ(controller.getModuleName(), "SystemCommandUserController");
  // Passes without any service; the lookups that throw belong to start().
  controller.initialize();
  EXPECT_THROW(controller.start(), std::out_of_range);
  controller.stop();  // never started: nothing to remove
}

}  // namespace
