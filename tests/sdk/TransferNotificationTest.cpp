/*
 * Checks the notifications passed to listeners: a base class holding a kind, a name and a map of
 * typed values, and derived classes that fill this map from their constructor arguments. Values
 * can be read by key as text or number, or through the typed getters of the derived classes. The
 * tests cover both routes, the errors for a wrong key or type, copying into the base class, and
 * the tables that turn codes into names. The notifications are built directly, with no engine
 * running.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "sdk/TransferNotification.h"

namespace {

using Plx::TransferError;
using Plx::TransferEvent;
using Plx::TransferNotification;
using Plx::TransferProgress;
using Plx::TransferStateEvent;

TEST(TransferNotification, ReadsByKindAndKey) {
  const TransferProgress progress("t-1", 1234, 5000, 24, 7, 800);
  const TransferEvent event(Plx::PRE_FILE_EVENT, "t-2", {{"connected_server", "srv"}}, "a/b.txt");
  const TransferStateEvent state(Plx::TRANSFERRING, "t-3");
  const TransferError error(Plx::INVALID_CREDENTIALS, "t-4", "user", "bad login");

  // The pointers are to the base class, so every read goes through the shared key lookup. Numbers
  // come back as decimal text, and the event and state codes appear as their numeric values.
  const struct {
    const TransferNotification* notification;
    const char* key;
    const char* text;
  } cases[] = {
      {&progress, "bytesTransferred", "1234"},
      {&progress, "totalBytes", "5000"},
      {&progress, "percentComplete", "24"},
      {&progress, "ETA", "7"},
      {&progress, "formattedRate", "800"},
      {&event, "event_type", "2"},
      {&event, "event_message", "a/b.txt"},
      {&event, "connected_server", "srv"},
      {&state, "TransferState", "5"},
      {&error, "error_type", "2"},
      {&error, "error_message", "bad login"},
      {&error, "error_property", "user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.notification->getString(c.key)) << c.key;
    EXPECT_EQ(c.text, c.notification->getValue(c.key)) << c.key;
  }
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_PROGRESS, progress.kind());
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_ERROR, error.kind());
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_EVENT, event.kind());
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_STATE, state.kind());
  // The transfer id given to the constructor becomes the notification's name.
  EXPECT_EQ("t-1", progress.name());
  EXPECT_EQ(1234u, progress.getBytesTransferred());
  EXPECT_EQ(24, progress.getPercentComplete());
  EXPECT_EQ(2u, event.getEventType());
  EXPECT_EQ(5u, state.getState());
  EXPECT_EQ("bad login", error.getErrorMessage());
  EXPECT_EQ("user", error.getErrorProperty());
}

// The two mistakes have different exceptions: an absent key gives out_of_range with the key in its
// message, and a text value read as a number gives bad_cast.
TEST(TransferNotification, WrongKeyAndWrongTypeFail) {
  const TransferEvent event(Plx::RESTART_EVENT, "t", {}, "Waiting for restart");
  try {
    event.getNumber("ETA");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("INVALID KEY ENTRY: ETA", e.what());
  }
  EXPECT_THROW(event.getString("ETA"), std::out_of_range);
  EXPECT_THROW(event.getNumber("event_message"), std::bad_cast);
  const TransferProgress progress("t", 1, 2, 3, 4, 5);
  // Keys belong to their kind: a progress notification has no error_message, not even an empty
  // one.
  EXPECT_THROW(progress.getString("error_message"), std::out_of_range);
}

TEST(TransferNotification, SettingReplacesValueAndType) {
  TransferNotification n("x");
  // A notification built directly from the base class has no specific kind.
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_NONE, n.kind());
  n.setString("k", "text");
  // Writing under an existing key replaces the type along with the value, so the number becomes
  // readable here and the later setString makes getNumber fail again.
  n.setNumber("k", 42);
  EXPECT_EQ(42u, n.getNumber("k"));
  n.setString("k", "again");
  EXPECT_THROW(n.getNumber("k"), std::bad_cast);
  EXPECT_EQ("again", n.getString("k"));
}

TEST(TransferNotification, ExtrasReplaceTheEventsOwnKeys) {
  // The extra values win over those the event sets itself: "event_message" comes from the map, not
  // from the last argument. Extras under new keys, such as "status", are simply added.
  const TransferEvent event(Plx::POST_TRANSFER_EVENT, "t",
                            {{"event_message", "from extra"}, {"status", "SUCCESS"}}, "SUCCESS");
  EXPECT_EQ("from extra", event.getEventMessage());
  EXPECT_EQ("SUCCESS", event.getString("status"));
}

TEST(TransferNotification, PercentageIsClampedTo100) {
  // The given value is 64 bits wide and the reported one 8, so the limit has to be applied before
  // narrowing. Cut to 8 bits first, 300 would become 44 and pass as a valid percentage.
  const struct {
    uint64_t given;
    uint8_t reported;
  } cases[] = {{0, 0}, {99, 99}, {100, 100}, {101, 100}, {300, 100}, {~0ull, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.reported, TransferProgress("t", 0, 0, c.given, 0, 0).getPercentComplete()) << c.given;
  }
}

TEST(TransferNotification, PlainCopyKeepsKindNameAndProperties) {
  const TransferError error(Plx::CONNECTION_FAILURE, "t-9", "no route");
  // Copies only the base part of the error, which is enough because the kind, name and values are
  // all kept there.
  const TransferNotification copy(error);
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_ERROR, copy.kind());
  EXPECT_EQ("t-9", copy.name());
  // The three are error_type, error_message and error_property. The last one is present but empty,
  // since this constructor was given no property; reading it must not throw.
  EXPECT_EQ(3u, copy.properties().size());
  EXPECT_EQ(7u, copy.getNumber("error_type"));
  EXPECT_EQ("no route", copy.getString("error_message"));
  EXPECT_EQ("", copy.getString("error_property"));
}

TEST(TransferNotification, ProgressCarriesItsNetworkBlock) {
  // The braces set all fields to zero, so only the two assigned below differ from an absent block.
  transfer_progress_stats stats{};
  stats.dataplane_loss_per10K = 476;
  stats.files_failed = 3;
  const TransferProgress progress("t", 0, 0, 0, 0, 0, &stats);
  EXPECT_EQ(476u, progress.networkStats().dataplane_loss_per10K);
  EXPECT_EQ(3u, progress.networkStats().files_failed);
  // Without a statistics pointer the block still exists and reads as zero.
  EXPECT_EQ(0u, TransferProgress("t", 0, 0, 0, 0, 0).networkStats().files_failed);
}

TEST(TransferNotificationNames, EventTypes) {
  // The numbers are written out instead of the enum names, so a reordered enum makes the test
  // fail. 7 and -1 lie just outside the range on either side.
  const struct {
    int type;
    const char* name;
  } cases[] = {{0, "PRE_TRANSFER_EVENT"},      {1, "TRANSFER_QUEUED"},
               {2, "PRE_FILE_EVENT"},          {3, "TRANSFER_CANCELLED_EVENT"},
               {4, "BANDWIDTH_THROTTLE_EVENT"}, {5, "RESTART_EVENT"},
               {6, "POST_TRANSFER_EVENT"},     {7, "UNKNOWN"},
               {-1, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, TransferEvent::eventTypeName(c.type)) << c.type;
}

TEST(TransferNotificationNames, States) {
  const struct {
    // States run from 0 to 12 without a gap; 13 and -1 check both sides. FAILURE (8) and FAILED
    // (10) are separate states.
    int state;
    const char* name;
  } cases[] = {{0, "IDLE"},         {1, "STARTED"},       {2, "CONNECTING"}, {3, "CONNECTED"},
               {4, "QUEUED"},       {5, "TRANSFERRING"},  {6, "DISCONNECTING"}, {7, "DISCONNECTED"},
               {8, "FAILURE"},      {9, "CANCELING"},     {10, "FAILED"},     {11, "CANCELED"},
               {12, "COMPLETED"},   {13, "UNKNOWN"},      {-1, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, TransferStateEvent::stateName(c.state)) << c.state;
}

TEST(TransferNotificationNames, ErrorTypes) {
  // Unlike events and states, a code without a name gives empty text here, not "UNKNOWN". That
  // holds below the range and above it, and for gaps inside it such as 6, 39 and 41. Code 44 has
  // "UNKNOWN_ERROR" as its real name.
  const struct {
    int type;
    const char* name;
  } cases[] = {{1, "INCOMPLETE_USER_CREDENTIALS"},
               {5, "NO_FOLDER_CHOSEN_FOR_DOWNLOAD"},
               {6, ""},
               {7, "CONNECTION_FAILURE"},
               {21, "INVALID_DESTINATION_DIR"},
               {38, "ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT"},
               {39, ""},
               {41, ""},
               {42, "INVALID_TRANSFERCONFIG_PROPERTY"},
               {44, "UNKNOWN_ERROR"},
               {45, ""},
               {0, ""},
               {-3, ""}};
  // EXPECT_STREQ tells a null pointer from empty text, so the lookup must return a valid string
  // for unnamed codes too.
  for (const auto& c : cases) EXPECT_STREQ(c.name, TransferError::errorTypeName(c.type)) << c.type;
}

}  // namespace
