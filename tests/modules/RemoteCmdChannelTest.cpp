/*
 * Tests the channel that exchanges commands with peers, with recording sessions in place of
 * connections. A request goes out as framed text to the sessions named "TessarinUser", and its
 * callback waits under the command id until a response, a time-out or removeCallback() takes it,
 * whichever is first. Requests from peers run registered handlers on separate threads, whose
 * answers go back by session name. Because work finishes on other threads, tests often call
 * cleanup() before checking that something did not happen. Log lines are checked too: they must
 * hide the password and stay on one line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/ISessionController.h"
#include "modules/RemoteCmdChannel.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

// Planted in the payload of the requests that request() builds and searched for in the captured
// log, to show that passwords are masked.
const char kSecret[] = "hunter2-secret";

// Records every frame sent to it; its send can be made to fail.
class RecordingSession : public ISession {
 public:
  RecordingSession(std::string name, bool accepts = true) : id_(SessionId::create()), name_(std::move(name)), accepts_(accepts) {}
  SessionId id() const override { return id_; }
  std::string name() const override { return name_; }
  // Records nothing, so a channel that sent through this overload would fail the frame counts.
  bool send(const Json::Value&) override { return accepts_; }
  bool send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer, so a refusing session still shows that it was tried.
    frames_.push_back(text);
    return accepts_;
  }
  std::vector<std::string> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  SessionId id_;
  std::string name_;
  bool accepts_;
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
};

// A session registry of fixed sessions.
class RecordingSessionController : public ISessionController {
 public:
  std::shared_ptr<ISession> createSession(std::shared_ptr<IClientConnection>, const std::string&) override {
    throw std::logic_error("not used");
  }
  void removeSessionsByName(const std::string&) override {}
  void removeSession(const SessionId&) override {}
  void removeAllSessions() override { sessions.clear(); }
  std::vector<std::shared_ptr<ISession>> findSessionsByName(const std::string& name) override {
    std::vector<std::shared_ptr<ISession>> found;
    for (const auto& s : sessions)
      if (s->name() == name) found.push_back(s);
    return found;
  }
  std::shared_ptr<ISession> findSession(const SessionId&) override { return nullptr; }

  std::vector<std::shared_ptr<ISession>> sessions;
};

// Collects the responses a callback gets, by command id.
class Responses {
 public:
  IRemoteCmdChannel::ResponseCallback callback() {
    // The callback keeps a plain pointer to this object, so the object has to outlive the
    // channel's callback threads.
    return [this](std::shared_ptr<CommandResponse> response) {
      std::lock_guard<std::mutex> lock(mutex_);
      byId_[response->getCommandId()].push_back(response);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits (bounded) until `n` responses arrived in all.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::vector<std::shared_ptr<CommandResponse>> of(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown id yields an empty list, which is how a test shows that a callback was not
    // called.
    return byId_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::shared_ptr<CommandResponse>>> byId_;
  int count_ = 0;
};

class RemoteCmdChannelTest : public ::testing::Test {
 protected:
  RemoteCmdChannelTest() {
    logger::get_logger("CmdChannel")->set_level(logger::trace);
    user = std::make_shared<RecordingSession>("TessarinUser");
    sessions.sessions.push_back(user);
    ServiceContainer::registerInstance<ISessionController>(&sessions);
    channel = std::make_unique<RemoteCmdChannel>();
    channel->setTimeoutThreshold(1);
  }
  ~RemoteCmdChannelTest() override {
    // Destroyed first, by hand: the responses member is declared after the channel and would
    // otherwise die before it, while callback threads may still write to it.
    channel.reset();
    ServiceContainer::clear();
  }

  std::shared_ptr<CommandRequest> request(const std::string& name = "create_transfer") {
    auto r = std::make_shared<CommandRequest>();
    r->setCommandName(name);
    r->setPayload("{\"transferConfig\":{\"com.tessarin.interactivetransfer.engine.password\":\"" + std::string(kSecret) +
                  "\"}}");
    return r;
  }

  // The request carried by a recorded frame.
  static std::shared_ptr<CommandRequest> requestOf(const std::string& frame) {
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The frame is an envelope with a type and a payload, and the payload is itself JSON text,
    // held as a string, that becomes the request.
    EXPECT_TRUE(reader->parse(frame.data(), frame.data() + frame.size(), &value, &errors)) << frame;
    EXPECT_EQ(value["type"].asString(), "rmtcmd");
    return std::make_shared<CommandRequest>(value["payload"].asString());
  }

  static std::shared_ptr<CommandResponse> okFor(const std::shared_ptr<CommandRequest>& r) {
    // Built from the request so that it carries its command id, by which the channel finds the
    // callback.
    auto response = std::make_shared<CommandResponse>(r);
    response->setStatus("ok");
    response->setPayload("done");
    return response;
  }

  void expectNoSecretLogged() {
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  LineCapture capture;
  RecordingSessionController sessions;
  std::shared_ptr<RecordingSession> user;
  std::unique_ptr<RemoteCmdChannel> channel;
  Responses responses;
};

TEST_F(RemoteCmdChannelTest, SendsTheStyledFrameToTheUserSessionsWithMaskedLogLines) {
  auto r = request();
  // Overwritten by the channel, since requests go to the user sessions whatever name the caller
  // put in.
  r->setSessionName("whatever");
  channel->sendRequest(r, responses.callback());
  ASSERT_EQ(user->frames().size(), 1u);
  EXPECT_EQ(r->getSessionName(), "TessarinUser");
  Json::Value frame(Json::objectValue);
  frame["payload"] = r->toJson();
  frame["type"] = "rmtcmd";
  // The whole text is compared. Json::Value keeps object members sorted by name, so "payload"
  // comes before "type" whatever the order of assignment.
  EXPECT_EQ(user->frames()[0], JsonValueHelper::styledText(frame));
  EXPECT_EQ(user->frames()[0].find("{\n   \"payload\""), 0u);
  EXPECT_TRUE(capture.hasLineContaining("sendRequest cmd[id:" + r->getCommandId() + ",name:create_transfer,payload:"));
  EXPECT_TRUE(capture.hasLineContaining("sent message to session with name \"TessarinUser\", id \"" +
                                        user->id().toString() + "\", message: "));
  // Answers from the frame as a peer would, not from r, which proves that the command id survived
  // the trip.
  channel->onRecvResponse(okFor(requestOf(user->frames()[0])));
  ASSERT_TRUE(responses.waitFor(1));
  EXPECT_EQ(responses.of(r->getCommandId())[0]->getStatus(), "ok");
  expectNoSecretLogged();
}

TEST_F(RemoteCmdChannelTest, APeerThatNeverAnswersGivesOneTimeoutThenLateResponsesAreDropped) {
  auto r = request("start_transfer");
  channel->sendRequest(r, responses.callback());
  ASSERT_TRUE(responses.waitFor(1));
  const auto got = responses.of(r->getCommandId());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->getStatus(), "timeout");
  EXPECT_EQ(got[0]->getCommandName(), "start_transfer");
  EXPECT_EQ(got[0]->getSessionName(), "TessarinUser");
  // The time-out hands the request's payload back, password included, so the masking check at the
  // end covers that path as well.
  EXPECT_EQ(got[0]->getPayload(), r->getPayload());
  EXPECT_TRUE(capture.hasLineContaining("Command Time Out[id:" + r->getCommandId() + "]"));

  // The time-out has already taken the callback out, so an answer now is treated like one to a
  // command that was never sent.
  channel->onRecvResponse(okFor(r));
  EXPECT_TRUE(capture.hasLineContaining("Did not find callback for command [id:" + r->getCommandId()));
  auto stranger = std::make_shared<CommandResponse>("{\"cmdid\":\"never-sent\",\"status\":\"ok\"}");
  channel->onRecvResponse(stranger);
  EXPECT_TRUE(capture.hasLineContaining("Did not find callback for command [id:never-sent"));
  channel->cleanup();
  EXPECT_EQ(responses.count(), 1);
  expectNoSecretLogged();
}

TEST_F(RemoteCmdChannelTest, RemovedCallbackIsNeverCalledAndItsExpiryFindsNothing) {
  auto r = request();
  channel->sendRequest(r, responses.callback());
  channel->removeCallback(r->getCommandId());
  EXPECT_TRUE(capture.hasLineContaining("Removed callback for command id :, " + r->getCommandId()));
  channel->onRecvResponse(okFor(r));
  EXPECT_TRUE(capture.hasLineContaining("Did not find callback for command [id:"));
  // The response cancelled the timer; a second request's timer expires without its callback.
  auto second = request();
  channel->sendRequest(second, responses.callback());
  channel->removeCallback(second->getCommandId());
  // The timer of a removed request still runs out and finds no callback; the line comes from its
  // thread, hence the polling.
  EXPECT_TRUE(pollUntil([&] {
    return capture.hasLineContaining("Command [" + second->getCommandId() + "] already got response before timeout");
  }));
  channel->cleanup();
  EXPECT_EQ(responses.count(), 0);
}

TEST_F(RemoteCmdChannelTest, RequestsWithoutPointerOrCallbackAreNotSent) {
  channel->sendRequest(nullptr, responses.callback());
  EXPECT_TRUE(capture.hasLineContaining("invalid command request pointer"));
  channel->sendRequest(request(), nullptr);
  EXPECT_TRUE(capture.hasLineContaining("invalid callback pointer"));
  channel->sendResponse(nullptr);
  EXPECT_TRUE(capture.hasLineContaining("invalid command response pointer"));
  EXPECT_TRUE(user->frames().empty());
}

TEST_F(RemoteCmdChannelTest, HandlersRunOnTheirOwnThreadAndTheFirstOneStays) {
  Latch called;
  std::atomic<int> first{0}, second{0};
  // Needs no atomic: it is written before the latch opens and read after the wait on it.
  std::thread::id handlerThread;
  channel->registerCommandHandler("maintenance_shutdown", [&](std::shared_ptr<CommandRequest> r) {
    handlerThread = std::this_thread::get_id();
    ++first;
    auto response = std::make_shared<CommandResponse>(r);
    response->setStatus("ok");
    channel->sendResponse(response);
    called.open();
  });
  // A second registration under the same name is logged and ignored; it does not replace the
  // first.
  channel->registerCommandHandler("maintenance_shutdown", [&](std::shared_ptr<CommandRequest>) { ++second; });
  EXPECT_TRUE(capture.hasLineContaining("Command handler for command[name: maintenance_shutdown] is already registered"));
  channel->registerCommandHandler("", [](std::shared_ptr<CommandRequest>) {});
  EXPECT_TRUE(capture.hasLineContaining("registered command handler for command[name: ]"));
  EXPECT_TRUE(capture.hasLineContaining("command name should not be empty"));

  auto watchdog = std::make_shared<RecordingSession>("TessarinWatchdog");
  sessions.sessions.push_back(watchdog);
  // sessname decides where the answer goes, so it reaches the watchdog and leaves the user session
  // without a frame.
  channel->onRecvRequest(std::make_shared<CommandRequest>(
      R"({"cmdid":"w1","cmdname":"maintenance_shutdown","payload":"","sessname":"TessarinWatchdog"})"));
  called.wait();
  channel->cleanup();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  ASSERT_EQ(watchdog->frames().size(), 1u);  // the answer goes to the sessions of the request's name
  EXPECT_NE(watchdog->frames()[0].find("rmtresp"), std::string::npos);
  EXPECT_TRUE(user->frames().empty());

  channel->onRecvRequest(std::make_shared<CommandRequest>(R"({"cmdid":"w2","cmdname":"shutdown"})"));
  EXPECT_TRUE(capture.hasLineContaining("RequestDispatcher did not find the registered request command handler [id:w2,name:shutdown]"));
  channel->unregisterCommandHandler("maintenance_shutdown");
  EXPECT_TRUE(capture.hasLineContaining("Unregister callback for command [name:maintenance_shutdown]"));
  // The lookup of "shutdown" above already logged a RequestDispatcher line, which would defeat the
  // check for none.
  capture.clear();
  channel->onRecvRequest(std::make_shared<CommandRequest>(R"({"cmdid":"w3","cmdname":"shutdown"})"));
  EXPECT_FALSE(capture.hasLineContaining("RequestDispatcher"));  // nothing registered at all: no line
  channel->unregisterCommandHandler("maintenance_shutdown");
  EXPECT_TRUE(capture.hasLineContaining("did not find the corresponding command handler for command [name:maintenance_shutdown]"));
}

TEST_F(RemoteCmdChannelTest, AfterStopRequestsTimeOutAtOnceAndPendingCallbacksAreDropped) {
  auto pending = request();
  channel->sendRequest(pending, responses.callback());
  // Sets the threshold to 0 and gives up the pending request: its callback gets neither the answer
  // below nor a time-out.
  channel->stop();
  EXPECT_EQ(channel->getTimeoutThreshold(), 0);
  channel->onRecvResponse(okFor(pending));
  // The late request must time out well before the fixture's threshold of 1 would have let it.
  const auto start = std::chrono::steady_clock::now();
  auto late = request();
  channel->sendRequest(late, responses.callback());
  ASSERT_TRUE(responses.waitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(responses.of(late->getCommandId())[0]->getStatus(), "timeout");
  // The pending request's list is checked after the callback threads have ended, so a call still
  // on its way would be seen.
  channel->cleanup();
  EXPECT_TRUE(responses.of(pending->getCommandId()).empty());
}

// A request that reached nobody is not reported to the caller as a separate error; its callback
// still gets a time-out, the same as for a silent peer.
TEST_F(RemoteCmdChannelTest, WithoutAUserSessionTheRequestIsLoggedAndTimesOut) {
  sessions.sessions.clear();
  auto r = request();
  channel->sendRequest(r, responses.callback());
  EXPECT_TRUE(capture.hasLineContaining("No \"TessarinUser\" sessions available. Cannot send message: {"));
  ASSERT_TRUE(responses.waitFor(1));
  EXPECT_EQ(responses.of(r->getCommandId())[0]->getStatus(), "timeout");
  expectNoSecretLogged();
}

TEST_F(RemoteCmdChannelTest, AFailingSessionDoesNotStopTheOthers) {
  auto refusing = std::make_shared<RecordingSession>("TessarinUser", false);
  sessions.sessions.insert(sessions.sessions.begin(), refusing);
  channel->sendRequest(request(), responses.callback());
  EXPECT_EQ(refusing->frames().size(), 1u);
  EXPECT_EQ(user->frames().size(), 1u);
  EXPECT_TRUE(capture.hasLineContaining("Failed to send message to session with name \"TessarinUser\", id \"" +
                                        refusing->id().toString()));
  expectNoSecretLogged();
}

TEST_F(RemoteCmdChannelTest, RacingResponseAndTimeoutGiveExactlyOneCallback) {
  // With no waiting time the timer fires at about the moment the response arrives, so over 100
  // rounds either may win; the loser must find the callback gone.
  channel->setTimeoutThreshold(0);
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto r = request();
    ids.push_back(r->getCommandId());
    channel->sendRequest(r, responses.callback());
    channel->onRecvResponse(okFor(r));
  }
  ASSERT_TRUE(responses.waitFor(100));
  channel->stop();     // joins every timer, so every time-out that fired has been handed on
  channel->cleanup();  // and every callback thread has ended
  // One each and 100 in all: the total rules out responses under some other id.
  for (const auto& id : ids) EXPECT_EQ(responses.of(id).size(), 1u) << id;
  EXPECT_EQ(responses.count(), 100);
}

// A peer's id or name may hold line breaks, and the envelopes are written styled, over several lines:
// every line the channel writes about them stays one line, the peer's text escaped.
TEST_F(RemoteCmdChannelTest, PeersIdsNamesAndEnvelopesAreLoggedOnOneLine) {
  Latch called;
  channel->registerCommandHandler("shutdown", [&](std::shared_ptr<CommandRequest>) { called.open(); });
  auto r = request();
  channel->sendRequest(r, responses.callback());
  // In a raw string \n stays two characters, and the JSON parser turns it into a real line break
  // inside the id. The escaped form expected below is therefore the channel's doing.
  channel->onRecvRequest(std::make_shared<CommandRequest>(R"({"cmdid":"w1\nforged","cmdname":"shutdown"})"));
  channel->onRecvRequest(std::make_shared<CommandRequest>(R"({"cmdid":"w2\rforged","cmdname":"x\ny"})"));
  channel->onRecvResponse(std::make_shared<CommandResponse>(R"({"cmdid":"stranger\nforged","status":"ok"})"));
  channel->removeCallback("gone\nforged");
  channel->onRecvResponse(okFor(r));
  called.wait();
  channel->cleanup();
  ASSERT_TRUE(responses.waitFor(1));
  EXPECT_TRUE(capture.hasLineContaining("Call the command handler for command [id:w1\\nforged, content:{"));
  EXPECT_TRUE(capture.hasLineContaining("handler [id:w2\\rforged,name:x\\ny]"));
  EXPECT_TRUE(capture.hasLineContaining("Did not find callback for command [id:stranger\\nforged"));
  // The last character is left out of the search, so a break that merely ends the line is allowed.
  for (const auto& line : capture.lines())
    EXPECT_EQ(line.substr(0, line.size() - 1).find_first_of("\r\n"), std::string::npos) << line;
  expectNoSecretLogged();
}

TEST_F(RemoteCmdChannelTest, DestructionWaitsForARunningHandler) {
  // entered proves that the handler is running before destruction begins; release keeps it running
  // until the test has looked.
  Latch entered, release;
  std::atomic<bool> handlerDone{false};
  channel->registerCommandHandler("shutdown", [&](std::shared_ptr<CommandRequest>) {
    entered.open();
    release.wait();
    handlerDone = true;
  });
  channel->onRecvRequest(std::make_shared<CommandRequest>(R"({"cmdid":"s","cmdname":"shutdown"})"));
  entered.wait();
  std::atomic<bool> destroyed{false};
  // reset() blocks until the handler returns, so it runs on another thread while this one lets the
  // handler go.
  std::thread destroyer([&] {
    channel.reset();
    destroyed = true;
  });
  // Gives a destructor that did not wait the time to finish and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);
  release.open();
  destroyer.join();
  EXPECT_TRUE(handlerDone);
}

TEST_F(RemoteCmdChannelTest, ExceptionsOfHandlersAreLoggedAndDropped) {
  // An exception that left the thread's function would end the whole process, so the channel has
  // to catch it there.
  channel->registerCommandHandler("shutdown", [](std::shared_ptr<CommandRequest>) { throw std::runtime_error("bad handler"); });
  channel->onRecvRequest(std::make_shared<CommandRequest>(R"({"cmdid":"e","cmdname":"shutdown"})"));
  channel->cleanup();
  EXPECT_TRUE(capture.hasLineContaining("remote command thread ended with exception: bad handler"));
}

TEST_F(RemoteCmdChannelTest, InitializeTakesTheConfiguredTimeout) {
  EXPECT_EQ(RemoteCmdChannel().getTimeoutThreshold(), 30);
  EXPECT_EQ(channel->getModuleName(), "CmdChannel");
  // Throws because no configuration is registered yet.
  EXPECT_THROW(channel->initialize(), std::out_of_range);
  TempFolder folder;
  struct Case {
    const char* file;
    // A missing key gives 30 and 45 is taken as it is, but 5 is replaced by 30. Since 5 follows
    // 45, its 30 cannot be left over from the case before.
    int threshold;
  } cases[] = {{"{}", 30}, {"{\"rest-call-timeout\": 45}", 45}, {"{\"rest-call-timeout\": 5}", 30}};
  for (const auto& c : cases) {
    JsonConfig config(fileops::FilePath(folder.write("TessarinClient.json", c.file)));
    ASSERT_TRUE(config.load());
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    channel->initialize();
    EXPECT_EQ(channel->getTimeoutThreshold(), c.threshold) << c.file;
    // The container was given a plain pointer to a config that ends with this round of the loop.
    ServiceContainer::unregister<IJsonConfig>();
  }
  channel->setTimeoutThreshold(1);
  EXPECT_TRUE(capture.hasLineContaining("set timeout threshold from  30 to 1"));
}

}  // namespace
