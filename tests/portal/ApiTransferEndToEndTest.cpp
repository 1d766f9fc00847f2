// A browser transfer end to end over the remote messaging service: the page is a client of the
// service's stand-in (encrypting as the page does), the PubNub session the real one the provider opens
// from the interactive request, the adapter the secure one with its real detectors, the transfer
// client the scripted command channel, and the transfer's records go through the real delegator.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "tests/portal/AdapterRig.h"
#include "tests/support/PubNubStandIn.h"

using namespace adapter_test;
using Answer = ScriptedCmdChannel::Answer;
using Kind = PubNubStandIn::Kind;

namespace {

// The page on the messaging service: it sends on "s" and reads what the application published on "p".
class RemotePage {
 public:
  explicit RemotePage(PubNubStandIn& standIn) : standIn_(standIn) {}

  void send(const std::string& context, const std::string& content, const std::string& messageId) {
    messaging::message request = session_test::pageRequest(context, content, "page-1", messageId);
    Json::Value frame = session_test::encrypted(request).to_json();
    standIn_.inject("s", session_test::text(frame));
  }
  // The application's messages: the first in the clear, every later one decrypted.
  std::vector<messaging::message> received() const {
    std::vector<messaging::message> all;
    for (const auto& publish : standIn_.requests(Kind::publish)) {
      const messaging::message m = session_test::published(publish.message);
      all.push_back(all.empty() ? m : session_test::decrypted(m));
    }
    return all;
  }
  bool waitFor(std::size_t count) const {
    return pollUntil([&] { return standIn_.requests(Kind::publish).size() >= count; });
  }

 private:
  PubNubStandIn& standIn_;
};

std::shared_ptr<AppTransferEventIdentifier> status(const std::string& id, std::uint32_t code, const std::string& text) {
  auto record = std::make_shared<AppTransferEvent>(TransferId(id), AppTransferEvent::STATUS);
  record->setCode(code);
  record->setCodeMessage(text);
  return record;
}

std::shared_ptr<AppTransferEventIdentifier> progress(const std::string& id) {
  auto record = std::make_shared<AppTransferProgressEvent>(TransferId(id));
  record->setBytesTransferred(512);
  record->setTotalBytes(1024);
  record->setTransferRate(8000);
  return record;
}

std::shared_ptr<AppTransferEventIdentifier> postTransfer(const std::string& id) {
  auto record = std::make_shared<AppTransferEvent>(TransferId(id), AppTransferEvent::EVENT);
  record->setCode(6);
  record->setCodeMessage("COMPLETED");
  return record;
}

}  // namespace

TEST(ApiTransferEndToEnd, AnUploadOverTheRemoteMessagingService) {
  AdapterRig rig;
  for (const char* name : {CommandNames::CREATE_TRANSFER, CommandNames::START_TRANSFER, CommandNames::CANCEL_TRANSFER})
    rig.channel.setDefault(name, Answer::Ok);
  PubNubStandIn standIn(std::chrono::seconds(30));
  RemotePage page(standIn);

  // The page's configuration arrives as an interactive request: the session says "session-active".
  rig.provider->onInteractiveRequest(session_test::text(session_test::pubNubConfig(standIn.serviceUrl(), "pn-sess")));
  ASSERT_TRUE(standIn.waitForHeldPolls(1));
  ASSERT_TRUE(page.waitFor(1));
  EXPECT_EQ(page.received().at(0).context, "session-active");

  // The user chose the file for the page; the portal's proxy is detected from now on.
  const std::string file = rig.file("report.pdf", 1024);
  rig.choose({file});
  rig.proxies.use("proxy.corp.test:3128");

  page.send("upload", session_test::text(AdapterRig::upload({file})), "m-1");
  ASSERT_TRUE(page.waitFor(2));
  const messaging::message reply = page.received().at(1);
  EXPECT_EQ(reply.type, "response");
  EXPECT_EQ(reply.context, "upload");
  EXPECT_EQ(reply.messageid, "m-1");
  EXPECT_EQ(reply.content, "{\"error\":null,\"status\":\"success\"}\n");

  const auto creates = rig.sent(CommandNames::CREATE_TRANSFER);
  ASSERT_EQ(creates.size(), 1u);
  const Json::Value document = parsed(creates[0]->getPayload());
  EXPECT_EQ(document["transferType"], "API");
  EXPECT_EQ(document["progressThrottle"], "3");
  EXPECT_EQ(document["originator"], "page-1");
  EXPECT_EQ(document["session"], "pn-sess");
  const Json::Value& config = document["transferConfig"];
  EXPECT_EQ(config[engine("files")], file + "\n");
  EXPECT_EQ(config[engine("mode")], "SEND");
  EXPECT_EQ(config[engine("jsId")], "job-1");
  EXPECT_EQ(config[engine("http.proxy_host")], "proxy.corp.test");
  EXPECT_EQ(config[engine("http.proxy_port")], "3128");
  EXPECT_EQ(config[engine("http.proxy_protocol")], "http");
  const auto starts = rig.sent(CommandNames::START_TRANSFER);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(parsed(starts[0]->getPayload())["transferId"], "T1");

  // The transfer's records reach the page as its events, and the end removes the handler.
  ASSERT_TRUE(rig.delegator.getHandler("T1"));
  rig.delegator.dispatchEvent(status("T1", 1, "STARTED"));
  rig.delegator.dispatchEvent(progress("T1"));
  rig.delegator.dispatchEvent(postTransfer("T1"));
  ASSERT_TRUE(page.waitFor(5));
  const auto events = page.received();
  const std::vector<std::string> expected = {"cte_plugin_transferStarted", "cte_plugin_transferProgress",
                                             "cte_plugin_postTransfer"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events.at(2 + i).context, expected[i]);
    EXPECT_EQ(events.at(2 + i).type, "event");
    EXPECT_EQ(events.at(2 + i).originator, "page-1");
  }
  EXPECT_EQ(parsed(events.at(3).content)["bytesSent"], "512");
  ASSERT_TRUE(pollUntil([&] { return rig.delegator.getHandler("T1") == nullptr; }));

  // A second upload; the page goes away: its transfer is cancelled.
  page.send("upload", session_test::text(AdapterRig::upload({file})), "m-2");
  ASSERT_TRUE(page.waitFor(6));
  ASSERT_TRUE(rig.delegator.getHandler("T2"));
  standIn.injectPresence("s", "leave");
  ASSERT_TRUE(pollUntil([&] { return !rig.sent(CommandNames::CANCEL_TRANSFER).empty(); }));
  const auto cancels = rig.sent(CommandNames::CANCEL_TRANSFER);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(parsed(cancels[0]->getPayload())["transferId"], "T2");
  EXPECT_EQ(parsed(cancels[0]->getPayload())["originator"], "page-1");
}
