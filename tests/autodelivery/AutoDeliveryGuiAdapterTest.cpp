// The watched-folder menu: what the user interface is sent for configured and removed subscriptions,
// progress and post-transfer commands, through the notifier as the module's other parts publish them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryGuiAdapter.h"
#include "modules/AutoDeliveryProgressEvent.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PLUserSubscription.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/support/LineCapture.h"

namespace {

using Payload = std::map<std::string, std::string>;

// The indent of the rows below a portal's name. Progress rows start with it too, followed by
// padded numbers.
const std::string kBlanks = "    ";

// Folder and portal id are derived from the arguments, so an id such as "b" is recognised in the
// menu by its folder row "/home/u/b".
PLUserSubscription subscription(const std::string& portalUrl, const std::string& id, const std::string& direction) {
  auto portal = std::make_shared<PLPortalSubscription>();
  portal->setFolder("/home/u/" + id);
  portal->setPortalID("P-" + portalUrl);
  portal->setPortalUrl(portalUrl);
  portal->setTransferDirection(direction);
  PLUserSubscription user;
  user.setToken("tok");
  user.setEmailAddress("u@example.test");
  user.setAutoDeliveryId(id);
  user.setPortalSubscription(portal);
  return user;
}

// The progress command as the transfer handler publishes it.
UserCommandMessage progress(const PLUserSubscription& of, std::uint64_t done, std::uint64_t total, int percent) {
  // The payload comes from the module's own event conversion, not from keys written here, so the
  // tests notice when the two sides stop agreeing on names.
  AppTransferProgressEvent numbers(TransferId("T1"));
  numbers.setBytesTransferred(done);
  numbers.setTotalBytes(total);
  // The percentage is narrowed to 8 bits; keep the argument between 0 and 255.
  numbers.setPercentComplete(static_cast<std::uint8_t>(percent));
  ApplicationLayer::AutoDeliveryProgressEvent event(numbers);
  event.setFilePath("/home/u/a.txt");
  event.setTransferDirection(of.getPortalSubscription()->getTransferDirection());
  event.setPortalUrl(of.getPortalSubscription()->getPortalUrl());
  event.setFolder(of.getPortalSubscription()->getFolder());
  UserCommandMessage message = event.toUserCommandMessage();
  // The id is added after the conversion. The adapter needs it to find the entry, since one portal
  // can have several subscriptions.
  message.setValue("autoDeliveryId", of.getAutoDeliveryId());
  return message;
}

class AutoDeliveryGuiAdapterTest : public ::testing::Test {
 protected:
  AutoDeliveryGuiAdapterTest() {
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    // Subscribing needs the registered notifier, so it comes second; the destructor undoes the two
    // steps in reverse.
    adapter.subscribe();
  }
  ~AutoDeliveryGuiAdapterTest() override {
    adapter.unsubscribe();
    ServiceContainer::unregister<IEventNotifier>();
  }

  // Publishes the command as the module would and returns what the adapter sent the user interface.
  std::vector<UserCommandMessage> send(const UserCommandMessage& command) {
    // Drops what earlier commands left behind, so the result holds this command and the answers to
    // it.
    notifier.clear();
    notifier.publish(command);
    notifier.deliver();
    std::vector<UserCommandMessage> sent = notifier.published();
    // This relies on the command being recorded first and even when nobody listens; with an empty
    // list the erase would be undefined.
    sent.erase(sent.begin());  // the command itself
    return sent;
  }
  std::vector<UserCommandMessage> configure(const PLUserSubscription& s) {
    return send(s.toUserCommandMessage(AUTO_DELIVERY_CONFIGURED));
  }
  std::vector<UserCommandMessage> remove(const PLUserSubscription& s) {
    return send(s.toUserCommandMessage(AUTO_DELIVERY_NOT_CONFIGURED));
  }
  std::vector<UserCommandMessage> postTransfer(const PLUserSubscription& s) {
    return send(s.toUserCommandMessage(AUTO_DELIVERY_POST_TRANSFER_EVENT));
  }

  static void expectOne(const std::vector<UserCommandMessage>& sent, UserCommandType type, const Payload& payload) {
    // The ASSERT leaves the helper when the size is wrong, so sent[0] is not read from an empty
    // list.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getUserCommandType(), type);
    // The whole map is compared, so a surplus row fails the test as much as a missing one.
    EXPECT_EQ(sent[0].getPayloadMap(), payload);
  }

  LineCapture capture;
  RecordingNotifier notifier;
  AutoDeliveryGuiAdapter adapter;
};

// The menu is sent as a map from row number to text. A portal takes one row for its name and three
// for each subscription: direction, status and folder. Every change renumbers the rows and sends
// the complete menu again.
TEST_F(AutoDeliveryGuiAdapterTest, MenuFollowsConfiguredAndRemovedSubscriptions) {
  const auto up = subscription("p", "b", "UPLOAD");
  expectOne(configure(up), GUI_UPDATE_AUTO_DELIVERY,
            {{"0", "p"}, {"1", kBlanks + "Auto upload"}, {"2", kBlanks + "Waiting for folder changes"},
             {"3", kBlanks + "/home/u/b"}});
  // A second subscription of the portal sorts before the first; a second portal starts at 7.
  const auto down = subscription("p", "a", "DOWNLOAD");
  configure(down);
  const auto other = subscription("q", "c", "download");  // not exactly "DOWNLOAD": a download still
  // Portal "p" takes row 0, its subscriptions "a" and "b" rows 1 to 3 and 4 to 6. Portal "q"
  // follows at 1 + 2 * 3 = 7, with its subscription in rows 8 to 10.
  expectOne(configure(other), GUI_UPDATE_AUTO_DELIVERY,
            {{"0", "p"},
             {"1", kBlanks + "Auto download"},
             {"2", kBlanks + "Waiting for portal updates"},
             {"3", kBlanks + "/home/u/a"},
             {"4", kBlanks + "Auto upload"},
             {"5", kBlanks + "Waiting for folder changes"},
             {"6", kBlanks + "/home/u/b"},
             {"7", "q"},
             {"8", kBlanks + "Auto download"},
             {"9", kBlanks + "Waiting for portal updates"},
             {"10", kBlanks + "/home/u/c"}});

  // With "a" gone, "b" moves up to rows 1 to 3 and "q" from row 7 to row 4.
  expectOne(remove(down), GUI_UPDATE_AUTO_DELIVERY,
            {{"0", "p"}, {"1", kBlanks + "Auto upload"}, {"2", kBlanks + "Waiting for folder changes"},
             {"3", kBlanks + "/home/u/b"}, {"4", "q"}, {"5", kBlanks + "Auto download"},
             {"6", kBlanks + "Waiting for portal updates"}, {"7", kBlanks + "/home/u/c"}});
  EXPECT_TRUE(remove(down).empty());  // no longer in the menu: nothing, and no line
  remove(up);
  // The last subscription takes its portal with it, and an empty menu is hidden instead of being
  // sent without rows.
  expectOne(remove(other), GUI_HIDE_AUTO_DELIVERY_MENU, {});
  EXPECT_FALSE(capture.hasLineContaining("Cannot handle"));
}

// Progress changes one status row and sends just that one, under the number it has in the full
// menu.
TEST_F(AutoDeliveryGuiAdapterTest, ProgressUpdatesOneStatusLine) {
  const auto first = subscription("p", "a", "DOWNLOAD");
  const auto second = subscription("p", "b", "UPLOAD");
  configure(first);
  configure(second);
  // The status row of the first entry is 2. Each size is right-aligned in 9 columns: "0 B" has 3
  // characters and gets 6 blanks, which with the indent of 4 makes the 10 expected here.
  expectOne(send(progress(first, 0, 500, 0)), GUI_UPDATE_AUTO_DELIVERY_PROGRESS,
            {{"2", std::string(10, ' ') + "0 B/    500 B  0 %"}});
  // The second entry's status is in row 2 + 3 = 5. 1536000 bytes are about 1.46 times 1048576 and
  // are shown as 1.5 MB; those 6 characters get 3 blanks, 7 with the indent.
  expectOne(send(progress(second, 1536000, 10485760, 14)), GUI_UPDATE_AUTO_DELIVERY_PROGRESS,
            {{"5", std::string(7, ' ') + "1.5 MB/    10 MB  14 %"}});
  // After the post-transfer event the line waits again.
  expectOne(postTransfer(second), GUI_UPDATE_AUTO_DELIVERY_PROGRESS, {{"5", kBlanks + "Waiting for folder changes"}});
  // A fresh configuration of a subscription replaces its entry: waiting again.
  send(progress(first, 1, 500, 0));
  // The full menu is sent again, with row 2 back to waiting although no post-transfer event came
  // for the transfer.
  const auto menu = configure(first);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].getValue("2"), kBlanks + "Waiting for portal updates");
}

// An entry that has shown progress counts as busy. Its removal is remembered and carried out when
// the post-transfer event arrives, so the user does not lose sight of a running transfer.
TEST_F(AutoDeliveryGuiAdapterTest, RemovalDuringATransferWaitsForItsEnd) {
  const auto running = subscription("p", "a", "DOWNLOAD");
  const auto other = subscription("p", "b", "DOWNLOAD");
  configure(running);
  configure(other);
  send(progress(running, 10, 500, 2));
  // Nothing is sent at this point; the menu still holds both subscriptions, so the row numbers do
  // not shift under the progress rows.
  EXPECT_TRUE(remove(running).empty());
  // Still shown, and still updated, until the transfer ends.
  expectOne(send(progress(running, 20, 500, 4)), GUI_UPDATE_AUTO_DELIVERY_PROGRESS,
            {{"2", std::string(9, ' ') + "20 B/    500 B  4 %"}});
  // The delayed removal shows here: a full menu is sent instead of the waiting row, and "b" has
  // moved up to rows 1 to 3.
  expectOne(postTransfer(running), GUI_UPDATE_AUTO_DELIVERY,
            {{"0", "p"}, {"1", kBlanks + "Auto download"}, {"2", kBlanks + "Waiting for portal updates"},
             {"3", kBlanks + "/home/u/b"}});
  // The last entry removed during its transfer: the menu is hidden at its end.
  send(progress(other, 1, 2, 50));
  EXPECT_TRUE(remove(other).empty());
  // The menu is empty after this event, so it is hidden, just as after a removal without a
  // transfer.
  expectOne(postTransfer(other), GUI_HIDE_AUTO_DELIVERY_MENU, {});
}

TEST_F(AutoDeliveryGuiAdapterTest, CommandsForEntriesNotInTheMenu) {
  configure(subscription("p", "a", "DOWNLOAD"));
  struct Case {
    UserCommandMessage command;
    const char* line;
  };
  // The portal is looked up first and the id within it. The id "a" exists, but not under portal
  // "x", so that case must report the portal; "zz" under "p" must report the id.
  const Case cases[] = {
      {progress(subscription("x", "a", "DOWNLOAD"), 1, 2, 3),
       "Cannot handle progress event because portal \"x\" was not found in list of menu items"},
      {progress(subscription("p", "zz", "DOWNLOAD"), 1, 2, 3),
       "Cannot handle progress event because Auto Delivery ID \"zz\" was not found in list of menu items"},
      {subscription("x", "a", "DOWNLOAD").toUserCommandMessage(AUTO_DELIVERY_POST_TRANSFER_EVENT),
       "Cannot handle post-transfer event because portal \"x\" was not found in list of menu items"},
      {subscription("p", "zz", "DOWNLOAD").toUserCommandMessage(AUTO_DELIVERY_POST_TRANSFER_EVENT),
       "Cannot handle post-transfer event because Auto Delivery ID \"zz\" was not found in list of menu items"},
  };
  // The capture is not cleared between cases. The four lines differ, so a line from one case
  // cannot satisfy another.
  for (const Case& c : cases) {
    EXPECT_TRUE(send(c.command).empty()) << c.line;
    EXPECT_TRUE(capture.hasLineEndingWith(c.line)) << c.line;
  }
  // A payload that cannot be read is an error line, nothing more.
  UserCommandMessage unreadable = subscription("p", "a", "DOWNLOAD").toUserCommandMessage(AUTO_DELIVERY_CONFIGURED);
  // A word in place of the expected frequency makes the payload unreadable. The entry already in
  // the menu has the same portal and id, and still no new menu is sent.
  unreadable.setValue("transferFrequency", "often");
  EXPECT_TRUE(send(unreadable).empty());
  EXPECT_TRUE(capture.hasLineContaining("Cannot read the watched-folder subscription of \"Auto Delivery configured\""));
}

TEST_F(AutoDeliveryGuiAdapterTest, ProgressLines) {
  struct Case {
    Payload payload;
    std::string line;
  };
  // 99999999999999999999 is larger than the 64-bit maximum 18446744073709551615 and counts as 0,
  // as does the negative total. A missing percentage leaves its place empty, hence the three
  // blanks before the sign. In the last case "123457 TB" fills the 9 columns exactly, so just the
  // indent precedes it, while the total is longer and is shown whole.
  const Case cases[] = {
      {{{"bytesTransferred", "0"}, {"totalBytes", "500"}, {"percentComplete", "0"}},
       std::string(10, ' ') + "0 B/    500 B  0 %"},
      {{{"bytesTransferred", "1536000"}, {"totalBytes", "10485760"}, {"percentComplete", "14"}},
       std::string(7, ' ') + "1.5 MB/    10 MB  14 %"},
      // Not numbers: 0; the percentage as received.
      {{{"bytesTransferred", "many"}, {"percentComplete", "x"}}, std::string(10, ' ') + "0 B/      0 B  x %"},
      {{{"bytesTransferred", "99999999999999999999"}, {"totalBytes", "-5"}}, std::string(10, ' ') + "0 B/      0 B   %"},
      // Longer than 9 columns: not cut.
      {{{"bytesTransferred", "135742165137783521"}, {"totalBytes", "18446744073709551615"}, {"percentComplete", "99"}},
       kBlanks + "123457 TB/1.67772e+07 TB  99 %"},
  };
  // The line is computed from the message alone, so no subscription has to be configured for these
  // cases.
  for (const Case& c : cases) {
    UserCommandMessage message(AUTO_DELIVERY_PROGRESS_EVENT);
    message.setPayloadMap(c.payload);
    EXPECT_EQ(AutoDeliveryGuiAdapter::progressLine(message), c.line);
  }
}

TEST_F(AutoDeliveryGuiAdapterTest, UnsubscribedItHearsNothing) {
  adapter.unsubscribe();
  // The command is published, but the adapter must not answer it.
  EXPECT_TRUE(configure(subscription("p", "a", "UPLOAD")).empty());
  adapter.subscribe();
  adapter.subscribe();  // once only: one menu per command
  // A second registration would run the handler twice and send two menus for this one command.
  EXPECT_EQ(configure(subscription("p", "a", "UPLOAD")).size(), 1u);
}

}  // namespace
