// The classes that spell constants of the constants table by hand: those below the user library,
// because generating them would make a lower library depend on the user library's table, and
// DialogFactory, whose constants sit beside its other work. Every member each of them defines is listed
// here with the class's own value, and must be in the table with that value. A list marked complete
// must also hold every table member of its class. The getters read six of these classes directly, so
// the library's getter test sees the same values as the user interface does; this list is also where
// a class that no getter reads is held to the table (the messaging library's MessageKeys, a part of
// the table's generated class of that name).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ByteFormatter.h"
#include "messaging/Message.h"
#include "messaging/MessageKeys.h"
#include "modules/AppTransferEventIdentifier.h"
#include "modules/AutoDeliveryGuiKeys.h"
#include "modules/base/UserCommandKeys.h"
#include "tests/userlib/support/ConstantTable.h"
#include "userlib/dialogs/DialogFactory.h"

namespace userlib_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of the comparison: a class as the table names it, how far the list reaches, and the
// constants themselves. It is a plain aggregate filled by position, so reordering these fields
// means reordering each row of the list below.
struct HandWrittenClass {
  // The class's name in the table, handed to differences() as the lookup key and printed when a
  // comparison fails. It is the unqualified name: the row "message" holds the values of
  // messaging::message.
  const char* tableClass;
  // Passed on as the last argument of differences(). With true, a member the table has and the
  // list lacks becomes a difference, such as "KB: not defined"; with false only the listed members
  // are compared. MessageKeys is the one row with false, since the messaging library defines just
  // a share of that table class, and true would report each of the others.
  bool complete;
  // Pairs of a member's name and its value. The value is read from the class's own constant and
  // not typed again here, so a changed constant is compared with the table without an edit to this
  // list, and a removed or renamed one stops the build. Both texts and numbers fit, as the "B"
  // entry with 8 in the second test shows.
  std::vector<DefinedConstant> members;
};

// Builds the rows that the first test walks through. The short aliases keep each entry on one
// line; the leading :: in MK names the class at global scope, whatever a namespace around this
// code may declare under the same name. A constant newly added to one of these classes has to be
// entered here by hand, as nothing lists a class's members by itself. In a complete row,
// forgetting one that the table knows fails the test.
const std::vector<HandWrittenClass>& handWrittenClasses() {
  using K = UserCommandKeys;
  using E = AppTransferEventIdentifier;
  using G = AutoDeliveryGuiKeys;
  using MK = ::MessageKeys;
  using M = messaging::message;
  // Filled on the first call, which comes from inside a running test and not from static
  // initialization, so no constant of another source file is read before it has its value. In each
  // entry the text and the member after it are written separately and the compiler does not tie
  // them together: both must name the same constant, or one member's value is held against
  // another's table entry.
  static const std::vector<HandWrittenClass> classes = {
      {"UserCommandKeys",
       true,
       {{"ORIGINATOR_KEY", K::ORIGINATOR_KEY},
        {"SESSION_KEY", K::SESSION_KEY},
        {"FILE_LIST_KEY", K::FILE_LIST_KEY},
        {"TRANSFER_CONFIG_KEY", K::TRANSFER_CONFIG_KEY},
        {"INJECTION_DIALOG_RESULT_KEY", K::INJECTION_DIALOG_RESULT_KEY},
        {"SHOW_INSTALL_PROMPT_RESULT_KEY", K::SHOW_INSTALL_PROMPT_RESULT_KEY},
        {"PRESENCE_TIMEOUT_ORIGINATOR_KEY", K::PRESENCE_TIMEOUT_ORIGINATOR_KEY},
        {"PRESENCE_TIMEOUT_SESSION_KEY", K::PRESENCE_TIMEOUT_SESSION_KEY},
        {"APP_STATE_KEY", K::APP_STATE_KEY},
        {"ACTIVE_TRANSFERS", K::ACTIVE_TRANSFERS},
        {"TRANSFER_ID_KEY", K::TRANSFER_ID_KEY},
        {"REQUESTER_ID_KEY", K::REQUESTER_ID_KEY},
        {"NETWORK_CONNECTIVITY_KEY", K::NETWORK_CONNECTIVITY_KEY},
        {"MANIFEST_PATH_KEY", K::MANIFEST_PATH_KEY},
        {"MIN_VERSION_REASON_KEY", K::MIN_VERSION_REASON_KEY},
        {"WARN_ICON_KEY", K::WARN_ICON_KEY},
        {"DIALOG_YES_VALUE", K::DIALOG_YES_VALUE},
        {"DIALOG_CANCEL_VALUE", K::DIALOG_CANCEL_VALUE},
        {"TRUE_VALUE", K::TRUE_VALUE},
        {"FALSE_VALUE", K::FALSE_VALUE}}},
      {"AppTransferEventIdentifier",
       true,
       {{"PROGRESS_CATEGORY", E::PROGRESS_CATEGORY},
        {"STATUS_CATEGORY", E::STATUS_CATEGORY},
        {"EVENT_CATEGORY", E::EVENT_CATEGORY},
        {"ERROR_CATEGORY", E::ERROR_CATEGORY},
        {"METADATA_CATEGORY", E::METADATA_CATEGORY},
        {"UNKNOWN_CATEGORY", E::UNKNOWN_CATEGORY}}},
      {"AutoDeliveryGuiKeys",
       true,
       {{"PROGRESS_EVENT_FILEPATH_KEY", G::PROGRESS_EVENT_FILEPATH_KEY},
        {"PROGRESS_EVENT_PERCENT_KEY", G::PROGRESS_EVENT_PERCENT_KEY},
        {"PROGRESS_EVENT_TOTAL_BYTES_KEY", G::PROGRESS_EVENT_TOTAL_BYTES_KEY},
        {"PROGRESS_EVENT_ETA_KEY", G::PROGRESS_EVENT_ETA_KEY},
        {"PROGRESS_EVENT_BYTES_TRANSFERRED_KEY", G::PROGRESS_EVENT_BYTES_TRANSFERRED_KEY},
        {"TRANSFER_DIRECTION_KEY", G::TRANSFER_DIRECTION_KEY},
        {"TRANSFER_UPLOAD_TEXT", G::TRANSFER_UPLOAD_TEXT},
        {"TRANSFER_DOWNLOAD_TEXT", G::TRANSFER_DOWNLOAD_TEXT},
        {"WAITING_FOR_UPLOAD_TEXT", G::WAITING_FOR_UPLOAD_TEXT},
        {"WAITING_FOR_DOWNLOAD_TEXT", G::WAITING_FOR_DOWNLOAD_TEXT},
        {"HOT_FOLDER_PATH_KEY", G::HOT_FOLDER_PATH_KEY},
        {"PORTAL_URL_KEY", G::PORTAL_URL_KEY},
        {"AUTO_DELIVERY_ID_KEY", G::AUTO_DELIVERY_ID_KEY}}},
      {"ByteFormatter",
       true,
       {{"B", ByteFormatter::B},
        {"KB", ByteFormatter::KB},
        {"MB", ByteFormatter::MB},
        {"GB", ByteFormatter::GB},
        {"TB", ByteFormatter::TB}}},
      {"DialogFactory",
       true,
       {{"DIALOG_MULTISELECT_VALUE", DialogFactory::DIALOG_MULTISELECT_VALUE},
        {"DIALOG_FOLDERSELECT_VALUE", DialogFactory::DIALOG_FOLDERSELECT_VALUE}}},
      {"message",
       true,
       {{"ORIGINATOR", M::ORIGINATOR},
        {"MESSAGEID", M::MESSAGEID},
        {"MESSAGE_TYPE", M::MESSAGE_TYPE},
        {"CONTEXT", M::CONTEXT},
        {"CONTENT", M::CONTENT},
        {"CURRENT_PART", M::CURRENT_PART},
        {"TOTAL_PARTS", M::TOTAL_PARTS},
        {"FIRST_PART_NUMBER", M::FIRST_PART_NUMBER}}},
      // The messaging library's share of the vocabulary: the texts its channels, sessions and the
      // page-message replies above it use.
      {"MessageKeys",
       false,
       {{"ORIGINATOR_APP", MK::ORIGINATOR_APP},
        {"TYPE_REQUEST", MK::TYPE_REQUEST},
        {"TYPE_RESPONSE", MK::TYPE_RESPONSE},
        {"TYPE_EVENT", MK::TYPE_EVENT},
        {"PRESENCE_LEAVE_KEY", MK::PRESENCE_LEAVE_KEY},
        {"PRESENCE_TIMEOUT_KEY", MK::PRESENCE_TIMEOUT_KEY},
        {"CONTEXT_SESSION_ACTIVE", MK::CONTEXT_SESSION_ACTIVE},
        {"CONTEXT_STARTED", MK::CONTEXT_STARTED},
        {"CONTEXT_STATUS", MK::CONTEXT_STATUS},
        {"CONTEXT_PRETRANSFER", MK::CONTEXT_PRETRANSFER},
        {"CONTEXT_QUEUED", MK::CONTEXT_QUEUED},
        {"CONTEXT_PREFILE", MK::CONTEXT_PREFILE},
        {"CONTEXT_RETRY", MK::CONTEXT_RETRY},
        {"CONTEXT_POST_TRANSFER", MK::CONTEXT_POST_TRANSFER},
        {"CONTEXT_TRANSFER_PROGRESS", MK::CONTEXT_TRANSFER_PROGRESS},
        {"CONTEXT_ERROR", MK::CONTEXT_ERROR},
        {"STATUS_KEY", MK::STATUS_KEY},
        {"PROTOCOL_KEY", MK::PROTOCOL_KEY},
        {"CONNECTED_SERVER_KEY", MK::CONNECTED_SERVER_KEY},
        {"USED_RELAY_KEY", MK::USED_RELAY_KEY},
        {"EST_TIME_KEY", MK::EST_TIME_KEY},
        {"FILENAME_KEY", MK::FILENAME_KEY},
        {"RETRY_CURRENT_COUNT", MK::RETRY_CURRENT_COUNT},
        {"RETRY_MAX_COUNT", MK::RETRY_MAX_COUNT},
        {"DESTINATION_KEY", MK::DESTINATION_KEY},
        {"SANDBOX_KEY", MK::SANDBOX_KEY},
        {"FORWARD_SLASH_VALUE", MK::FORWARD_SLASH_VALUE},
        {"TRANSFER_SIZE_KEY", MK::TRANSFER_SIZE_KEY},
        {"LOG_FILE_KEY", MK::LOG_FILE_KEY},
        {"PAIRS_AFTER_COLLISION_KEY", MK::PAIRS_AFTER_COLLISION_KEY},
        {"PAIRS_AFTER_COLLISION_VALUE", MK::PAIRS_AFTER_COLLISION_VALUE},
        {"EVENT_ERROR_CODE_KEY", MK::EVENT_ERROR_CODE_KEY},
        {"EVENT_ERROR_MESSAGE_KEY", MK::EVENT_ERROR_MESSAGE_KEY},
        {"EVENT_ERROR_PRONAME_KEY", MK::EVENT_ERROR_PRONAME_KEY},
        {"BYTES_SENT_KEY", MK::BYTES_SENT_KEY},
        {"TOTAL_BYTES_KEY", MK::TOTAL_BYTES_KEY},
        {"ETA_KEY", MK::ETA_KEY},
        {"FORMAT_RATE_KEY", MK::FORMAT_RATE_KEY},
        {"RAW_RATE_KEY", MK::RAW_RATE_KEY},
        {"FILES_TRANSFERRED_KEY", MK::FILES_TRANSFERRED_KEY},
        {"FILES_SKIPPED_KEY", MK::FILES_SKIPPED_KEY},
        {"FILES_FAILED_KEY", MK::FILES_FAILED_KEY},
        {"DATAPLANE_PER10K_LOSS_KEY", MK::DATAPLANE_PER10K_LOSS_KEY},
        {"DATAPLANE_PACKETS_SENT_KEY", MK::DATAPLANE_PACKETS_SENT_KEY},
        {"DATAPLANE_PACKETS_RESENT_KEY", MK::DATAPLANE_PACKETS_RESENT_KEY},
        {"DATAPLANE_PACKETS_ACKED_KEY", MK::DATAPLANE_PACKETS_ACKED_KEY},
        {"DATAPLANE_PACKETS_READ_KEY", MK::DATAPLANE_PACKETS_READ_KEY},
        {"DATAPLANE_PACKETS_REJ_DUP_KEY", MK::DATAPLANE_PACKETS_REJ_DUP_KEY},
        {"DATAPLANE_PACKETS_REJ_LEFT_KEY", MK::DATAPLANE_PACKETS_REJ_LEFT_KEY},
        {"DATAPLANE_PACKETS_REJ_RIGHT_KEY", MK::DATAPLANE_PACKETS_REJ_RIGHT_KEY},
        {"DATAPLANE_BYTES_SENT_KEY", MK::DATAPLANE_BYTES_SENT_KEY},
        {"DATAPLANE_BYTES_RESENT_KEY", MK::DATAPLANE_BYTES_RESENT_KEY},
        {"DATAPLANE_BYTES_ACKED_KEY", MK::DATAPLANE_BYTES_ACKED_KEY},
        {"DATAPLANE_BYTES_READ_KEY", MK::DATAPLANE_BYTES_READ_KEY},
        {"CTRLPLANE_PER10K_LOSS_KEY", MK::CTRLPLANE_PER10K_LOSS_KEY},
        {"CTRLPLANE_PACKETS_SENT_KEY", MK::CTRLPLANE_PACKETS_SENT_KEY},
        {"CTRLPLANE_PACKETS_RESENT_KEY", MK::CTRLPLANE_PACKETS_RESENT_KEY},
        {"CTRLPLANE_PACKETS_ACKED_KEY", MK::CTRLPLANE_PACKETS_ACKED_KEY},
        {"CTRLPLANE_PACKETS_READ_KEY", MK::CTRLPLANE_PACKETS_READ_KEY},
        {"CTRLPLANE_PACKETS_REJ_DUP_KEY", MK::CTRLPLANE_PACKETS_REJ_DUP_KEY},
        {"CTRLPLANE_PACKETS_REJ_LEFT_KEY", MK::CTRLPLANE_PACKETS_REJ_LEFT_KEY},
        {"CTRLPLANE_PACKETS_REJ_RIGHT_KEY", MK::CTRLPLANE_PACKETS_REJ_RIGHT_KEY},
        {"CTRLPLANE_BYTES_SENT_KEY", MK::CTRLPLANE_BYTES_SENT_KEY},
        {"CTRLPLANE_BYTES_RESENT_KEY", MK::CTRLPLANE_BYTES_RESENT_KEY},
        {"CTRLPLANE_BYTES_ACKED_KEY", MK::CTRLPLANE_BYTES_ACKED_KEY},
        {"CTRLPLANE_BYTES_READ_KEY", MK::CTRLPLANE_BYTES_READ_KEY},
        {"ORIGINATOR_KEY", MK::ORIGINATOR_KEY},
        {"MESSAGE_ID_KEY", MK::MESSAGE_ID_KEY},
        {"TYPE_KEY", MK::TYPE_KEY},
        {"CONTEXT_KEY", MK::CONTEXT_KEY},
        {"CONTENT_KEY", MK::CONTENT_KEY},
        {"SESSION_KEY", MK::SESSION_KEY},
        {"CONTEXT_FILEMETADATA_RESULT", MK::CONTEXT_FILEMETADATA_RESULT},
        {"CONTEXT_FILESELECT", MK::CONTEXT_FILESELECT},
        {"CONTEXT_FOLDERSELECT", MK::CONTEXT_FOLDERSELECT},
        {"CONTEXT_GET_FILE_SIZE", MK::CONTEXT_GET_FILE_SIZE},
        {"CONTEXT_SAVE_TOKEN", MK::CONTEXT_SAVE_TOKEN},
        {"CONTEXT_INIT_AUTO_DELIVERY", MK::CONTEXT_INIT_AUTO_DELIVERY},
        {"CONTEXT_GET_AUTO_DELIVERY_INFO", MK::CONTEXT_GET_AUTO_DELIVERY_INFO},
        {"CONTEXT_TERMINATE_AUTO_DELIVERY", MK::CONTEXT_TERMINATE_AUTO_DELIVERY},
        {"CONTEXT_AUTODELIVERYFOLDERSELECT", MK::CONTEXT_AUTODELIVERYFOLDERSELECT},
        {"CONTEXT_AUTODELIVERYFOLDER", MK::CONTEXT_AUTODELIVERYFOLDER},
        {"RESULT_CODE_KEY", MK::RESULT_CODE_KEY},
        {"RESULT_CODE_OK", MK::RESULT_CODE_OK},
        {"RESULT_CODE_CANCEL", MK::RESULT_CODE_CANCEL},
        {"RESULT_CODE_FAIL", MK::RESULT_CODE_FAIL},
        {"STATUS_SUCCESS", MK::STATUS_SUCCESS},
        {"STATUS_FAIL", MK::STATUS_FAIL},
        {"ERROR_KEY", MK::ERROR_KEY},
        {"ERROR_MESSAGE_KEY", MK::ERROR_MESSAGE_KEY},
        {"ERROR_CODE_KEY", MK::ERROR_CODE_KEY},
        {"ERROR_CODE_VALUE", MK::ERROR_CODE_VALUE},
        {"METADATA_RESPONSE_KEY", MK::METADATA_RESPONSE_KEY},
        {"FOLDER_PERM_INVALID_CODE", MK::FOLDER_PERM_INVALID_CODE},
        {"FOLDER_PERM_INVALID_MSG", MK::FOLDER_PERM_INVALID_MSG},
        {"TOKEN_KEY", MK::TOKEN_KEY},
        {"AUTO_DELIVERY_ID_KEY", MK::AUTO_DELIVERY_ID_KEY},
        {"AUTO_DELIVERY_IDS_KEY", MK::AUTO_DELIVERY_IDS_KEY},
        {"AUTO_DELIVERY_INFO_KEY", MK::AUTO_DELIVERY_INFO_KEY},
        {"MACHINE_ID_KEY", MK::MACHINE_ID_KEY},
        {"AUTO_DELIVERY_CONFIGURED_KEY", MK::AUTO_DELIVERY_CONFIGURED_KEY},
        {"AUTO_DELIVERY_TRANSFER_RUNNING", MK::AUTO_DELIVERY_TRANSFER_RUNNING},
        {"DIRECTION_KEY", MK::DIRECTION_KEY},
        {"FILE_LIST_KEY", MK::FILE_LIST_KEY},
        {"FOLDER_LIST_KEY", MK::FOLDER_LIST_KEY},
        {"FILE_PATH_KEY", MK::FILE_PATH_KEY},
        {"FILE_NAME_KEY", MK::FILE_NAME_KEY},
        {"FILE_IS_DIR_KEY", MK::FILE_IS_DIR_KEY},
        {"FILE_SIZE_KEY", MK::FILE_SIZE_KEY},
        {"FILE_INJECT_ERROR_CODE_VALUE", MK::FILE_INJECT_ERROR_CODE_VALUE},
        {"FILE_INJECT_ERROR_MESSAGE_VALUE", MK::FILE_INJECT_ERROR_MESSAGE_VALUE},
        {"FOLDER_INJECT_ERROR_CODE_VALUE", MK::FOLDER_INJECT_ERROR_CODE_VALUE},
        {"FOLDER_INJECT_ERROR_MESSAGE_VALUE", MK::FOLDER_INJECT_ERROR_MESSAGE_VALUE},
        {"RELATIVE_PATH_ERROR_CODE_VALUE", MK::RELATIVE_PATH_ERROR_CODE_VALUE},
        {"RELATIVE_PATH_ERROR_MESSAGE_VALUE", MK::RELATIVE_PATH_ERROR_MESSAGE_VALUE},
        {"NO_DEST_DIRS_ERROR_CODE_VALUE", MK::NO_DEST_DIRS_ERROR_CODE_VALUE},
        {"NO_DEST_DIRS_ERROR_MESSAGE_VALUE", MK::NO_DEST_DIRS_ERROR_MESSAGE_VALUE}}},
  };
  // The list has static storage, so the reference stays valid after the return and the loop in the
  // test can hold references to its rows.
  return classes;
}

// Compares each row with the library's table. The expectation is the non-fatal kind, so a class
// that differs does not hide the ones after it: a single run reports the differences of all rows.
TEST(ConstantSources, ClassesWrittenByHandMatchTheTable) {
  // The rows are taken by reference, since the largest holds well over a hundred members and a
  // copy would serve nothing.
  for (const HandWrittenClass& c : handWrittenClasses()) {
    // differences() gives one line of text for each mismatch, so an empty result means agreement.
    // On a failure the matcher prints those lines, which name the member but not its class; the
    // class name is streamed after them because names such as SESSION_KEY and FILE_LIST_KEY occur
    // in more than one row.
    EXPECT_THAT(ConstantTable::library().differences(c.tableClass, c.members, c.complete), IsEmpty()) << c.tableClass;
  }
}

// Holds the comparison itself to account: if differences() gave an empty list whatever it was
// passed, the test above would pass without checking anything. The three kinds of difference are
// each provoked once here: another value, a name the table does not know, and a member missing
// from a complete list.
TEST(ConstantSources, ADifferenceNamesTheMember) {
  // The list is passed as incomplete, so the many other members of UserCommandKeys bring no lines
  // of their own and exactly two remain, in the order of the entries given. "TRUE" against "true"
  // shows that values are compared with regard to case, and that the text quotes both sides, the
  // class's value first.
  EXPECT_THAT(ConstantTable::library().differences("UserCommandKeys", {{"TRUE_VALUE", "TRUE"}, {"EXTRA_KEY", "x"}}, false),
              ElementsAre("TRUE_VALUE: \"TRUE\" here, \"true\" in the table", "EXTRA_KEY: not in the table"));
  // Here the list is passed as complete with one of the five members. B is given as the number 8
  // and agrees with the table, so it adds no line; the other four are absent and give one line
  // each.
  const auto missing = ConstantTable::library().differences("ByteFormatter", {{"B", 8}}, true);
  // ElementsAre fixes the number and the order of the lines as well as their text. A line about B
  // would therefore fail this too, which makes it a check that a matching number is accepted.
  EXPECT_THAT(missing, ElementsAre("KB: not defined", "MB: not defined", "GB: not defined", "TB: not defined"));
}

}  // namespace
}  // namespace userlib_test
