// The classes below the user library that spell constants of the constants table by hand, because
// generating them would make a lower library depend on the user library's table: every member each
// of them defines is listed here with the class's own value, and must be in the table with that
// value. A list marked complete must also hold every table member of its class. The getters read
// three of these classes directly, so the library's getter test sees the same values as the user
// interface does; this list is also where a class that no getter reads is held to the table (the
// messaging library's key classes: each of their members, listed under the table class it belongs
// to, MessageKeys or message).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ByteFormatter.h"
#include "modules/AppTransferEventIdentifier.h"
#include "modules/base/UserCommandKeys.h"
#include "tests/userlib/support/ConstantTable.h"

namespace userlib_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct HandWrittenClass {
  const char* tableClass;
  bool complete;
  std::vector<DefinedConstant> members;
};

const std::vector<HandWrittenClass>& handWrittenClasses() {
  using K = UserCommandKeys;
  using E = AppTransferEventIdentifier;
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
      {"ByteFormatter",
       true,
       {{"B", ByteFormatter::B},
        {"KB", ByteFormatter::KB},
        {"MB", ByteFormatter::MB},
        {"GB", ByteFormatter::GB},
        {"TB", ByteFormatter::TB}}},
  };
  return classes;
}

TEST(ConstantSources, ClassesWrittenByHandMatchTheTable) {
  for (const HandWrittenClass& c : handWrittenClasses()) {
    EXPECT_THAT(ConstantTable::library().differences(c.tableClass, c.members, c.complete), IsEmpty()) << c.tableClass;
  }
}

TEST(ConstantSources, ADifferenceNamesTheMember) {
  EXPECT_THAT(ConstantTable::library().differences("UserCommandKeys", {{"TRUE_VALUE", "TRUE"}, {"EXTRA_KEY", "x"}}, false),
              ElementsAre("TRUE_VALUE: \"TRUE\" here, \"true\" in the table", "EXTRA_KEY: not in the table"));
  const auto missing = ConstantTable::library().differences("ByteFormatter", {{"B", 8}}, true);
  EXPECT_THAT(missing, ElementsAre("KB: not defined", "MB: not defined", "GB: not defined", "TB: not defined"));
}

}  // namespace
}  // namespace userlib_test
