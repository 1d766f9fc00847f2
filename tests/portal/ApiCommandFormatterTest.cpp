/*
 * Checks how a page's cancel or bandwidth request becomes a command: the transfer is looked up by
 * originator and session, its id is added to the page's own members, and the styled JSON goes out
 * on the command channel. When the lookup finds nothing, no command is sent and the callback stays
 * silent. The fixture puts a table of transfers and a scripted channel into the ServiceContainer,
 * and the tests compare the payloads, lookups and answers these record.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/JsonValueHelper.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiCommandFormatter.h"
#include "tests/portal/ScriptedCmdChannel.h"
#include "tests/support/JsonText.h"

namespace {

using Answer = ScriptedCmdChannel::Answer;

// Answers findApiTransfer from a table of (originator, session) and records every lookup.
struct TableDelegator : ITransferEventDelegator {
  void addHandler(const std::string&, std::shared_ptr<TransferEventHandler>) override {}
  void removeHandler(const std::string&) override {}
  bool findAutoDeliveryHandler(const std::string&) override { return false; }
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier>) override {}
  // Records the pair before searching, so lookups that fail are listed too. An empty string means
  // that the page has no transfer.
  std::string findApiTransfer(const std::string& originator, const std::string& session) override {
    lookups.emplace_back(originator, session);
    auto found = transfers.find({originator, session});
    return found == transfers.end() ? std::string() : found->second;
  }
  std::map<std::pair<std::string, std::string>, std::string> transfers;
  std::vector<std::pair<std::string, std::string>> lookups;
};

MessagingService::SessionMessage pageMessage(const std::string& originator, const std::string& session) {
  MessagingService::SessionMessage message;
  message.originator = originator;
  message.session = session;
  message.messageid = "m-" + originator;
  message.type = "request";
  message.context = "canceltransfer";
  message.content = "{}";
  return message;
}

class ApiCommandFormatterTest : public ::testing::Test {
 protected:
  // The members, formatter_ among them, are constructed before this body registers the services,
  // so the formatter can't fetch them in its constructor. Both pages share session s1, which
  // leaves the originator to tell their transfers apart.
  ApiCommandFormatterTest() {
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator_);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel_);
    delegator_.transfers[{"page-a", "s1"}] = "T-a";
    delegator_.transfers[{"page-b", "s1"}] = "T-b";
  }
  // The container was given the addresses of members. This body runs before they are destroyed, so
  // clearing here leaves no dangling pointers for the next test.
  ~ApiCommandFormatterTest() override { ServiceContainer::clear(); }

  // The callback keeps this, so it must not be called after the fixture is gone.
  IRemoteCmdChannel::ResponseCallback counting() {
    return [this](std::shared_ptr<CommandResponse> response) { answers_.push_back(response); };
  }

  TableDelegator delegator_;
  ScriptedCmdChannel channel_;
  ApiCommandFormatter formatter_;
  std::vector<std::shared_ptr<CommandResponse>> answers_;
};

TEST_F(ApiCommandFormatterTest, EachPageCancelsOnlyItsOwnTransferWithTheStyledMessage) {
  channel_.setDefault(CommandNames::CANCEL_TRANSFER, Answer::Error);
  // page-b goes first although page-a sorts first in the table, so a formatter that just took the
  // first transfer of the session would be caught.
  formatter_.cancelTransfer(pageMessage("page-b", "s1"), counting(), CommandNames::CANCEL_TRANSFER);
  formatter_.cancelTransfer(pageMessage("page-a", "s1"), counting(), CommandNames::CANCEL_TRANSFER);

  const auto sent = channel_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->getCommandName(), CommandNames::CANCEL_TRANSFER);
  EXPECT_NE(sent[0]->getCommandId(), sent[1]->getCommandId());
  // Json::Value keeps members sorted by name, so the order of these assignments does not affect
  // the compared text. The content stays the string {} and is not parsed into an object.
  Json::Value expected(Json::objectValue);
  expected["originator"] = "page-b";
  expected["messageid"] = "m-page-b";
  expected["type"] = "request";
  expected["context"] = "canceltransfer";
  expected["session"] = "s1";
  expected["content"] = "{}";
  expected["transferId"] = "T-b";
  EXPECT_EQ(sent[0]->getPayload(), JsonValueHelper::styledText(expected));
  EXPECT_EQ(jsonOf(sent[1]->getPayload())["transferId"], "T-a");
  // The channel's response reaches the caller's callback.
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0]->getStatus(), CommandStatus::ERROR);
}

TEST_F(ApiCommandFormatterTest, APageWithoutATransferSendsNothingAndIsNeverCalledBack) {
  // Each half of the key is missed once: a known page with an unknown session, then an unknown
  // page with a known session.
  formatter_.cancelTransfer(pageMessage("page-a", "other-session"), counting(), CommandNames::CANCEL_TRANSFER);
  formatter_.cancelTransfer(pageMessage("page-c", "s1"), counting(), CommandNames::CANCEL_TRANSFER);
  formatter_.setBandwidth(R"({"originator":"page-c","session":"s1","bandwidth":"10"})", counting(),
                          CommandNames::SET_BANDWIDTH);
  EXPECT_TRUE(channel_.requests().empty());
  EXPECT_TRUE(answers_.empty());
}

TEST_F(ApiCommandFormatterTest, ABandwidthTextKeepsItsMembersNextToTheTransferId) {
  channel_.setDefault(CommandNames::SET_BANDWIDTH, Answer::OkWithoutId);
  // The nested object and array show that members the lookup does not use are passed on whole, not
  // flattened or dropped.
  const std::string text = R"({"originator":"page-a","session":"s1","bandwidth":"2048",)"
                           R"("limits":{"min":1,"max":[2,3]},"note":"x"})";
  formatter_.setBandwidth(text, counting(), CommandNames::SET_BANDWIDTH);

  ASSERT_EQ(channel_.requests().size(), 1u);
  const auto sent = channel_.requests()[0];
  EXPECT_EQ(sent->getCommandName(), CommandNames::SET_BANDWIDTH);
  Json::Value expected = jsonOf(text);
  expected["transferId"] = "T-a";
  EXPECT_EQ(sent->getPayload(), JsonValueHelper::styledText(expected));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0]->getStatus(), CommandStatus::OK);
}

// Broken text, an array, a number and empty text all lead to one lookup with an empty originator
// and session. That pair is not in the table, so the usual no-transfer path ends the call.
TEST_F(ApiCommandFormatterTest, ABandwidthTextThatIsNoObjectLooksUpNoPage) {
  for (const char* text : {"not json {", "[1,2]", "7", ""}) {
    SCOPED_TRACE(text);
    // Cleared in each round so that the comparison sees the lookups of this text alone; requests
    // and answers pile up and are checked once after the loop.
    delegator_.lookups.clear();
    formatter_.setBandwidth(text, counting(), CommandNames::SET_BANDWIDTH);
    EXPECT_EQ(delegator_.lookups, (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
  }
  EXPECT_TRUE(channel_.requests().empty());
  EXPECT_TRUE(answers_.empty());
}

}  // namespace
