/*
 * Implements the message as a value: a type number, an id drawn at construction and a text map.
 * Both constructors end in the one that takes a type, so no message starts without an id. The
 * boolean accessors are a layer over the text ones and share their map, so a flag can also be read
 * as plain text. Display names come from one table shared by all messages.
 */
#include "modules/base/UserCommandMessage.h"

#include <cstdint>

#include "modules/base/RandomUuid.h"

namespace {

// The keys are bare numbers that the compiler does not tie to UserCommandType, so a type added or
// renumbered there needs its entry adjusted here by hand.
const std::map<std::int32_t, std::string>& displayNames() {
  // Built by the first caller of any thread, exactly once; only read afterwards.
  static const std::map<std::int32_t, std::string> names = {
      {1, "App State changed"},
      {2, "Show file injection warning"},
      {3, "Show folder injection warning"},
      {5, "File selection result"},
      {6, "Folder selection result"},
      {7, "Show install alert"},
      {8, "Show install prompt"},
      {9, "Quit"},
      {10, "Debug Mode"},
      {11, "Clear Logs"},
      {12, "Save Logs"},
      {13, "Maintenance shutdown"},
      {14, "Transfer completed"},
      {15, "Active transfer added"},
      {16, "Active transfer removed"},
      {17, "Network ip changed"},
      {18, "Network connectivity changed"},
      {19, "Request app upgrade"},
      {21, "Check for update"},
      {22, "Gui show install prompt"},
      {23, "Gui show check for update response"},
      {24, "New manifest"},
      {25, "Update App error"},
      {26, "All transfers completed"},
      {28, "Session timeout"},
      {29, "Subscription valid"},
      {30, "Subscription invalid"},
      {31, "Auto Delivery Transfer completed"},
      {32, "Auto Delivery monitor done"},
      {33, "Auto Delivery folder select"},
      {34, "Auto Delivery progress event"},
      {35, "Auto Delivery terminate"},
      {36, "Auto Delivery post transfer event"},
      {37, "Auto Delivery configured"},
      {38, "Auto Delivery not configured"},
      {39, "Gui update Auto Delivery progress"},
      {40, "Gui update Auto Delivery"},
      {41, "Gui hide Auto Delivery menu"},
      {43, "UNDEFINED"},
      {44, "GUI learn more click event"},
      {45, "GUI tray check for update event"},
  };
  return names;
}

}  // namespace

UserCommandMessage::UserCommandMessage() : UserCommandMessage(UNDEFINED) {}

UserCommandMessage::UserCommandMessage(UserCommandType type) : userCommandType_(type), id_(generateId()) {}

void UserCommandMessage::setValue(const std::string& key, const std::string& value) { payloadMap_[key] = value; }

// Uses find because operator[] would insert a missing key. The caller cannot tell an absent key
// from one stored with empty text.
std::string UserCommandMessage::getValue(const std::string& key) const {
  auto found = payloadMap_.find(key);
  return found == payloadMap_.end() ? std::string() : found->second;
}

void UserCommandMessage::setBoolValue(const std::string& key, bool value) {
  setValue(key, value ? UserCommandKeys::TRUE_VALUE : UserCommandKeys::FALSE_VALUE);
}

bool UserCommandMessage::getBoolValue(const std::string& key) const {
  std::string value = getValue(key);
  // Changes only the local copy, so the stored text keeps its case. "True" becomes "true" and
  // matches, while "1" and "yes" read as false.
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value == UserCommandKeys::TRUE_VALUE;
}

std::string UserCommandMessage::getUserCmdTypeAsString() const {
  const auto& names = displayNames();
  // Type 13 gives "Maintenance shutdown" and 43 gives "UNDEFINED"; a number without an entry, such
  // as 20, takes the fallback.
  auto found = names.find(static_cast<std::int32_t>(userCommandType_));
  return found == names.end() ? std::string("Unknown Type") : found->second;
}

std::string UserCommandMessage::generateId() { return modules::randomUuid(); }
