/*
 * Checks the user command message: the display name of its type, its string map with boolean
 * access, its copy behaviour and the form of its id. Values are stored as text, and booleans are a
 * reading of that text. The id is drawn at construction and follows the content on copy and
 * assignment, so it identifies the message and not the object.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/base/RandomUuid.h"
#include "modules/base/UserCommandMessage.h"

TEST(UserCommandMessage, DisplayNames) {
  EXPECT_EQ(UserCommandMessage().getUserCommandType(), UNDEFINED);
  EXPECT_EQ(UserCommandMessage().getUserCmdTypeAsString(), "UNDEFINED");
  const struct {
    std::int32_t type;
    const char* name;
  } cases[] = {
      {1, "App State changed"},  {10, "Debug Mode"},
      {17, "Network ip changed"}, {26, "All transfers completed"},
      {41, "Gui hide Auto Delivery menu"}, {45, "GUI tray check for update event"},
      // Values without a name, and ones outside the enumeration, which a message stores unchanged.
      {0, "Unknown Type"},  {4, "Unknown Type"},  {20, "Unknown Type"}, {27, "Unknown Type"},
      {42, "Unknown Type"}, {46, "Unknown Type"}, {99, "Unknown Type"}, {-1, "Unknown Type"},
  };
  // The numbers are cast to the enumeration type without a range check, and the message must give
  // back the same number even where it has no name for it.
  for (const auto& c : cases) {
    UserCommandMessage message(static_cast<UserCommandType>(c.type));
    EXPECT_EQ(static_cast<std::int32_t>(message.getUserCommandType()), c.type);
    EXPECT_EQ(message.getUserCmdTypeAsString(), c.name) << c.type;
  }
  // Every name of the table, counted: 41 entries over the values 0 to 45.
  int named = 0;
  for (int type = 0; type <= 45; ++type)
    if (UserCommandMessage(static_cast<UserCommandType>(type)).getUserCmdTypeAsString() != "Unknown Type") ++named;
  // The range 0 to 45 holds 46 values, and five of them have no name: 0, 4, 20, 27 and 42.
  EXPECT_EQ(named, 41);
}

TEST(UserCommandMessage, NameTableIsBuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves while they run. Each thread writes only
  // its own element, and the names are read after the joins, so no lock is needed.
  std::vector<std::string> names(8);
  for (std::size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&names, i] { names[i] = UserCommandMessage(TRANSFER_COMPLETED).getUserCmdTypeAsString(); });
  for (auto& t : threads) t.join();
  for (const auto& name : names) EXPECT_EQ(name, "Transfer completed");
}

TEST(UserCommandMessage, PayloadMapValues) {
  UserCommandMessage message(TRANSFER_COMPLETED);
  EXPECT_EQ(message.getValue("absent"), "");
  EXPECT_TRUE(message.getPayloadMap().empty());  // reading did not insert the key

  message.setBoolValue(UserCommandKeys::TRANSFER_ID_KEY, false);
  // Reading by the literal text also fixes the value of the key constant.
  EXPECT_EQ(message.getValue("transferid"), "false");
  message.setValue("transferid", "x");
  EXPECT_EQ(message.getValue("transferid"), "x");
  message.setBoolValue("flag", true);
  EXPECT_EQ(message.getValue("flag"), UserCommandKeys::TRUE_VALUE);

  const struct {
    const char* stored;
    bool expected;
  } bools[] = {{"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false},  {"1", false},
               {"", false},    {" true", false}, {"truex", false}, {"false", false}};
  for (const auto& b : bools) {
    message.setValue("b", b.stored);
    EXPECT_EQ(message.getBoolValue("b"), b.expected) << '"' << b.stored << '"';
  }
  // An absent key reads as an empty text, which is false.
  EXPECT_FALSE(message.getBoolValue("never set"));

  UserCommandMessage::PayloadMap replacement{{"a", "1"}};
  message.setPayloadMap(replacement);
  // The new map replaces the old one entirely, so the keys set earlier are gone.
  EXPECT_EQ(message.getPayloadMap(), replacement);
  message.setPayload("{\"k\":1}");
  message.setStatus("ok");
  EXPECT_EQ(message.getPayload(), "{\"k\":1}");
  EXPECT_EQ(message.getStatus(), "ok");
}

TEST(UserCommandMessage, CopiesKeepTheIdNewMessagesDrawOne) {
  UserCommandMessage first(QUIT), second(QUIT);
  EXPECT_FALSE(first.getId().empty());
  EXPECT_NE(first.getId(), second.getId());

  first.setValue("k", "v");
  first.setStatus("ok");
  first.setPayload("p");
  UserCommandMessage copy(first);
  EXPECT_EQ(copy.getId(), first.getId());
  EXPECT_EQ(copy.getPayloadMap(), first.getPayloadMap());
  EXPECT_EQ(copy.getStatus(), "ok");
  EXPECT_EQ(copy.getPayload(), "p");
  // The target had an id of its own, which the assignment overwrites.
  second = first;
  EXPECT_EQ(second.getId(), first.getId());
  EXPECT_EQ(second.getUserCommandType(), QUIT);
  second = second;  // self-assignment keeps everything
  EXPECT_EQ(second.getId(), first.getId());
  EXPECT_EQ(second.getValue("k"), "v");
}

// The id form, position by position (from 0): lower-case hexadecimal in groups 8-4-4-4-12, the
// version digit 4 and the variant digit (8, 9, a or b).
TEST(UserCommandMessage, IdsAreVersion4UuidTexts) {
  const char* const hex = "0123456789abcdef";
  const struct {
    // Half-open ranges: to is the first position after the part. Together the eleven parts cover
    // positions 0 to 35 without a gap.
    std::size_t from, to;
    const char* allowed;
  } form[] = {
      {0, 8, hex},   {8, 9, "-"},       {9, 13, hex},  {13, 14, "-"}, {14, 15, "4"},  {15, 18, hex},
      {18, 19, "-"}, {19, 20, "89ab"},  {20, 23, hex}, {23, 24, "-"}, {24, 36, hex},
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Odd rounds take the id of a new message and even rounds call the generator directly, 100 of
    // each, so both sources must meet the same form.
    const std::string id = i % 2 ? UserCommandMessage().getId() : modules::randomUuid();
    // Ends the test on a wrong length, because the loop below indexes up to position 35.
    ASSERT_EQ(id.size(), 36u) << id;
    for (const auto& part : form)
      for (std::size_t p = part.from; p < part.to; ++p)
        EXPECT_NE(std::string(part.allowed).find(id[p]), std::string::npos) << id << " at " << p;
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries mean that no id came up twice, across both sources.
  EXPECT_EQ(seen.size(), 200u);
}
