/*
 * Runs the two-step start of an API transfer against a scripted command channel. A create command
 * goes out first; its answer supplies the transfer id and the payload of the start command. In
 * between, a handler is registered with the delegator under the new id, and a failed start takes
 * it out again. Unless the command is cancelled, the caller's callback gets one response, from the
 * start or from the create that failed. The generator is built without arguments and works with
 * the services that the fixture puts into the service container.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "http/Proxy.h"
#include "http/ProxyService.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiTransferEventHandler.h"
#include "portal/ApiTransferGenerator.h"
#include "portal/ApiTransferRequest.h"
#include "portal/TransferEventDelegator.h"
#include "tests/portal/FakeProxyService.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/portal/ScriptedCmdChannel.h"
#include "tests/support/JsonText.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/LineCapture.h"

namespace {

using Answer = ScriptedCmdChannel::Answer;
using ResponsePtr = std::shared_ptr<CommandResponse>;

constexpr const char* kCreate = CommandNames::CREATE_TRANSFER;
constexpr const char* kStart = CommandNames::START_TRANSFER;

struct NoSettings : JsonConfig {
  NoSettings() : JsonConfig(fileops::FilePath()) {}
  std::uint16_t getUdpIpMtuSize() const override { return 0; }
  std::uint16_t getStatisticPeriodSecs() const override { return 3; }
};

// Keeps every response it is called with.
struct Responses {
  // The callable refers to this object by pointer, so a Responses must outlive every transfer that
  // can still answer it.
  std::function<void(ResponsePtr)> callback() {
    return [this](ResponsePtr response) {
      std::lock_guard<std::mutex> lock(mutex);
      all.push_back(std::move(response));
    };
  }
  // Gives a copy made under the lock, so a response arriving on another thread cannot change the
  // list while the caller reads it.
  std::vector<ResponsePtr> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return all;
  }
  std::mutex mutex;
  std::vector<ResponsePtr> all;
};

const std::string kDocument =
    R"({"transferType":"API","files":[{"fileId":"f1"}],)"
    R"("transferConfig":{"com.tessarin.interactivetransfer.engine.mode":"SEND",)"
    R"("com.tessarin.interactivetransfer.engine.jsId":"job-7"}})";

// The container holds the addresses of members, so the fixture owns the services and has to take
// them out again before they are destroyed.
class TransferGeneratorTest : public ::testing::Test {
 protected:
  TransferGeneratorTest() {
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator_);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel_);
    ServiceContainer::registerInstance<ProxyService>(&proxies_);
  }
  ~TransferGeneratorTest() override {
    // Delivery stops first, because an answer handled after clear() would look for services that
    // are no longer registered, and one handled later still would meet destroyed members. This
    // also runs in tests that never started delivery and after the one that stopped it itself, so
    // stopDelivery() has to accept both.
    channel_.stopDelivery();
    ServiceContainer::clear();
  }

  std::shared_ptr<ApiTransferRequest> request(const std::string& document = kDocument,
                                              const std::string& originator = "page-1") {
    return std::make_shared<ApiTransferRequest>(originator, "session-1", document, settings_);
  }
  std::vector<std::shared_ptr<CommandRequest>> sent(const std::string& name) { return channel_.requests(name); }

  NoSettings settings_;
  RecordingNotifier notifier_;
  TransferEventDelegator delegator_;
  ScriptedCmdChannel channel_;
  FakeProxyService proxies_;
  ApiTransferGenerator generator_;
  Responses responses_;
};

// The same document is sent twice, without and with a proxy. It already holds "old.host" and port
// "1", which shows both that old values stay when no proxy is found and that they are replaced
// when one is.
TEST_F(TransferGeneratorTest, CreateCarriesTheDetectedProxyAndStartCarriesTheCreateAnswerUnchanged) {
  const std::string withOldProxy =
      R"({"transferConfig":{"com.tessarin.interactivetransfer.engine.http.proxy_host":"old.host",)"
      R"("com.tessarin.interactivetransfer.engine.http.proxy_port":"1"},"x":"y"})";
  channel_.setDefault(kCreate, Answer::Ok);
  channel_.setDefault(kStart, Answer::Ok);

  // No proxy: the generator's document as it is, the member it holds included.
  const auto first = request(withOldProxy);
  generator_.transfer(first, responses_.callback());
  ASSERT_EQ(sent(kCreate).size(), 1u);
  EXPECT_EQ(jsonOf(sent(kCreate)[0]->getPayload()), first->getRoot());

  // A proxy: its host, port and protocol replace what the document held; nothing else changes.
  proxies_.use("proxy.corp.test:3128");
  const auto second = request(withOldProxy);
  generator_.transfer(second, responses_.callback());
  ASSERT_EQ(sent(kCreate).size(), 2u);
  // Starting from the request's own root and overwriting three members makes a change anywhere
  // else in the payload fail the comparison.
  Json::Value expected = second->getRoot();
  expected["transferConfig"][TransferConfigProperties::PROXY_HOST] = "proxy.corp.test";
  expected["transferConfig"][TransferConfigProperties::PROXY_PORT] = "3128";
  expected["transferConfig"][TransferConfigProperties::PROXY_PROTOCOL] = "http";
  EXPECT_EQ(jsonOf(sent(kCreate)[1]->getPayload()), expected);

  // Each start carries the payload of its create's answer byte for byte; every callback once.
  const auto responses = responses_.get();
  ASSERT_EQ(responses.size(), 2u);
  ASSERT_EQ(sent(kStart).size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Rebuilds the channel's answer to the create: the payload that was sent plus a transferId,
    // "T1" for the first and "T2" for the second, as compact text. The start is compared with it
    // as text, so even reordered members would fail.
    Json::Value created = jsonOf(sent(kCreate)[i]->getPayload());
    created["transferId"] = "T" + std::to_string(i + 1);
    EXPECT_EQ(sent(kStart)[i]->getPayload(), JsonValueHelper::compactText(created));
    EXPECT_EQ(responses[i]->getCommandName(), kStart);
    EXPECT_EQ(responses[i]->getStatus(), CommandStatus::OK);
  }
  // The first start comes before the second create: without a delivery thread the answers arrive
  // while transfer() is still running.
  EXPECT_EQ(channel_.calls(), (std::vector<std::string>{"send create_transfer", "send start_transfer",
                                                        "send create_transfer", "send start_transfer"}));
}

// The hook looks into the delegator while the start command is with the channel and not yet
// answered. The handler must be there by then, since events may follow as soon as the transfer
// starts and the delegator drops records whose id has no handler.
TEST_F(TransferGeneratorTest, TheHandlerIsRegisteredBeforeStartIsSent) {
  channel_.setDefault(kCreate, Answer::Ok);
  channel_.setDefault(kStart, Answer::Ok);
  const auto page = request();
  std::shared_ptr<TransferEventHandler> atStart;
  channel_.beforeAnswer = [&](const CommandRequest& request) {
    if (request.getCommandName() == kStart) atStart = delegator_.getHandler("T1");
  };
  generator_.transfer(page, responses_.callback());

  ASSERT_NE(atStart, nullptr);
  EXPECT_EQ(atStart->getHandlerName(), "ApiTransferEventHandler");
  EXPECT_EQ(atStart->getRequest(), page);
  EXPECT_EQ(delegator_.getHandler("T1"), atStart);  // a started transfer keeps it
  EXPECT_EQ(responses_.get().size(), 1u);
}

// In the third case the channel answers OK but names no transfer id. That counts as a failure and
// reaches the callback as ERROR, because without an id there is nothing to register a handler
// under and nothing to start.
TEST_F(TransferGeneratorTest, AFailedCreationCallsBackOnceAndStartsNothing) {
  struct Case {
    Answer answer;
    const char* status;
  };
  for (const Case& c : {Case{Answer::Error, CommandStatus::ERROR}, Case{Answer::Timeout, CommandStatus::TIMEOUT},
                        Case{Answer::OkWithoutId, CommandStatus::ERROR}}) {
    SCOPED_TRACE(c.status);
    // A new channel for each case keeps calls() and the scripted answers apart. The generator was
    // built earlier and still uses it, so it must look the channel up when it sends and not hold
    // on to one from its construction.
    ScriptedCmdChannel channel;
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    channel.script(kCreate, {c.answer});
    channel.setDefault(kStart, Answer::Ok);
    Responses responses;
    LineCapture capture;
    generator_.transfer(request(), responses.callback());

    ASSERT_EQ(responses.get().size(), 1u);
    EXPECT_EQ(responses.get()[0]->getCommandName(), kCreate);
    EXPECT_EQ(responses.get()[0]->getStatus(), c.status);
    EXPECT_EQ(channel.calls(), std::vector<std::string>{"send create_transfer"});
    // An answer without an id must not leave a handler under the empty id.
    EXPECT_EQ(delegator_.getHandler(""), nullptr);
    EXPECT_TRUE(notifier_.published().empty());  // no handler was ever added
    EXPECT_TRUE(capture.hasLineContaining("Create transfer failed: "));
  }
}

// The handler is there while the start is being answered and gone once transfer() returns. The
// callback gets the response to the start and hears nothing of the create that went well.
TEST_F(TransferGeneratorTest, AFailedStartRemovesTheHandlerAndCallsBackWithTheStartResponse) {
  struct Case {
    Answer answer;
    const char* status;
  };
  int transfers = 0;
  for (const Case& c : {Case{Answer::Error, CommandStatus::ERROR}, Case{Answer::Timeout, CommandStatus::TIMEOUT}}) {
    SCOPED_TRACE(c.status);
    // The channel is shared by both rounds and numbers its transfers from 1, so the first round
    // expects "T1" and the second "T2".
    const std::string id = "T" + std::to_string(++transfers);
    channel_.script(kCreate, {Answer::Ok});
    channel_.script(kStart, {c.answer});
    std::shared_ptr<TransferEventHandler> atStart;
    channel_.beforeAnswer = [&](const CommandRequest& request) {
      if (request.getCommandName() == kStart) atStart = delegator_.getHandler(id);
    };
    Responses responses;
    LineCapture capture;
    generator_.transfer(request(), responses.callback());

    EXPECT_NE(atStart, nullptr);
    EXPECT_EQ(delegator_.getHandler(id), nullptr);  // a timeout's empty payload names no id: still removed
    ASSERT_EQ(responses.get().size(), 1u);
    EXPECT_EQ(responses.get()[0]->getCommandName(), kStart);
    EXPECT_EQ(responses.get()[0]->getStatus(), c.status);
    EXPECT_TRUE(capture.hasLineContaining("Start transfer failed: "));
  }
}

// Covers both orders in which a cancel can meet an answer. Either the channel forgets the callback
// when the command is removed, or it has already taken the callback and still calls it; then the
// generator's side has to discard the response itself. In both cases no start is sent and the
// caller hears nothing.
TEST_F(TransferGeneratorTest, ACancelledCommandsLateResponseReachesNoCallback) {
  for (bool channelStillHeldIt : {false, true}) {
    SCOPED_TRACE(channelStillHeldIt ? "the channel had already taken the callback" : "the channel forgets it");
    ScriptedCmdChannel channel;
    channel.keepRemovedCallbacks = channelStillHeldIt;
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    Responses earlier;
    Responses last;
    // No answers are scripted for this channel, so both creates stay open until answer() is
    // called.
    generator_.transfer(request(), earlier.callback());
    generator_.transfer(request(), last.callback());
    const auto creates = channel.requests();
    ASSERT_EQ(creates.size(), 2u);

    generator_.cancelPendingCommand();
    EXPECT_EQ(channel.calls().back(), "remove " + creates[1]->getCommandId());
    // The result is not checked, as the channel may or may not still know the command, depending
    // on the round.
    channel.answer(creates[1]->getCommandId(), Answer::Ok);
    EXPECT_TRUE(last.get().empty());
    EXPECT_EQ(channel.requests().size(), 2u);  // nothing started for it

    // Only the most recent command is cancelled.
    ASSERT_TRUE(channel.answer(creates[0]->getCommandId(), Answer::Error));
    EXPECT_EQ(earlier.get().size(), 1u);
  }
}

// The first create fails and the second transfer fails at its start, so both kinds of failure line
// are written. The six values sit at the top level, among the members of transferConfig, and in a
// JSON text held inside a string. For the last kind, a mask that goes by the names of the outer
// members has to cover the whole string.
TEST_F(TransferGeneratorTest, TheFailureLinesHoldNoSecret) {
  const std::string secretDocument =
      R"({"transferType":"API","password":"pw-secret-1","transferConfig":{)"
      R"("com.tessarin.interactivetransfer.engine.api_key":"api-secret-2",)"
      R"("com.tessarin.interactivetransfer.engine.process_manifest_token":"token-secret-3",)"
      R"("key":"key-secret-4",)"
      R"("com.tessarin.interactivetransfer.engine.file_crypt_config":)"
      R"("{\"key\":\"crypt-secret-5\",\"iv\":\"iv-secret-6\",\"cipher\":\"aes-256\"}"}})";
  // At trace level the lines these three loggers write besides the failures are captured and
  // searched as well.
  for (const char* name : {"BaseTransferGenerator", "TransferInitiator", "TransferConfigProperties"})
    logger::get_logger(name)->set_level(logger::trace);
  channel_.script(kCreate, {Answer::Error, Answer::Ok});
  channel_.script(kStart, {Answer::Error});
  LineCapture capture;
  generator_.transfer(request(secretDocument), responses_.callback());
  generator_.transfer(request(secretDocument), responses_.callback());

  ASSERT_EQ(responses_.get().size(), 2u);
  EXPECT_TRUE(capture.hasLineContaining("Create transfer failed: "));
  EXPECT_TRUE(capture.hasLineContaining("Start transfer failed: "));
  EXPECT_TRUE(capture.hasLineContaining("transferType"));  // the payload itself is there, masked
  for (const auto& line : capture.lines())
    for (const char* secret :
         {"pw-secret-1", "api-secret-2", "token-secret-3", "key-secret-4", "crypt-secret-5", "iv-secret-6"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Creates from two threads, their starts from the channel's delivery thread, and cancels from a
// third: the initiator's last command is shared by all of them.
TEST_F(TransferGeneratorTest, CreatesStartsAndCancelsFromSeveralThreads) {
  constexpr int kPerThread = 40;
  channel_.setDefault(kCreate, Answer::Ok);
  channel_.setDefault(kStart, Answer::Ok);
  channel_.startDelivery();
  std::mutex mutex;
  std::map<std::string, int> calls;  // callbacks per originator
  // Each transfer has its own originator, "a0" to "a39" and "b0" to "b39", so a callback that ran
  // twice shows up as a 2 under its name.
  auto send = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string originator = prefix + std::to_string(i);
      // The originator is copied into the callback, which may run on the delivery thread after
      // this round of the loop has ended. The mutex and the map are captured by reference and
      // outlive the callbacks, since delivery is stopped before they go out of scope.
      generator_.transfer(request(kDocument, originator), [&, originator](ResponsePtr) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls[originator];
      });
    }
  };
  std::atomic<bool> sending{true};
  std::thread canceller([&] {
    while (sending.load()) {
      generator_.cancelPendingCommand();
      std::this_thread::yield();
    }
  });
  std::thread a(send, "a");
  std::thread b(send, "b");
  // The senders end first, then the canceller, then the outstanding answers are drained. Draining
  // earlier could miss creates still to come, and reading the counts earlier could miss callbacks.
  a.join();
  b.join();
  sending = false;
  canceller.join();
  channel_.drain();
  channel_.stopDelivery();

  // A cancelled create has still been sent, so all 80 are there. Callbacks may be fewer, because a
  // cancelled command calls nobody: each originator in the map must have exactly 1, but some of
  // the 80 may be absent.
  EXPECT_EQ(sent(kCreate).size(), 2u * kPerThread);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [originator, count] : calls) EXPECT_EQ(count, 1) << originator;
  EXPECT_LE(calls.size(), 2u * kPerThread);
}

}  // namespace
