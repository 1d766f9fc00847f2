#pragma once
// UserCommandMessage: one user command, the unit of notification between the modules of a process and
// between them and the desktop user interface. The same record is a plain notification, a request
// (given to IEventNotifier::sendRequest) and the response to one: a response carries the id of the
// request it answers, whatever its type.
//
// A plain copyable value. Every construction draws a new id (a random version-4 UUID text, never
// empty); copies and assignments keep the id, so a copy is the same message for request and response.
// No operation fails on account of its arguments: an absent key reads as empty text or false, and any
// type value can be stored. A message is not shared between threads (the notifier copies it for each
// handler); the table of display names is built once and then only read.

#include <map>
#include <string>

#include "modules/base/UserCommandKeys.h"
#include "modules/base/UserCommandType.h"

class UserCommandMessage {
 public:
  using PayloadMap = std::map<std::string, std::string>;

  // Type UNDEFINED (43).
  UserCommandMessage();
  explicit UserCommandMessage(UserCommandType type);

  void setId(const std::string& id) { id_ = id; }
  std::string getId() const { return id_; }
  void setUserCommandType(UserCommandType type) { userCommandType_ = type; }
  UserCommandType getUserCommandType() const { return userCommandType_; }
  // Free text carried unchanged; a sender that passes a document puts its JSON text here.
  void setPayload(const std::string& payload) { payload_ = payload; }
  std::string getPayload() const { return payload_; }
  // The answering side's result text; empty until set.
  void setStatus(const std::string& status) { status_ = status; }
  std::string getStatus() const { return status_; }

  void setPayloadMap(const PayloadMap& map) { payloadMap_ = map; }
  PayloadMap getPayloadMap() const { return payloadMap_; }

  // Inserts the key or overwrites its value.
  void setValue(const std::string& key, const std::string& value);
  // The key's value; empty text when absent (the key is not inserted).
  std::string getValue(const std::string& key) const;
  // Stores UserCommandKeys::TRUE_VALUE or FALSE_VALUE.
  void setBoolValue(const std::string& key, bool value);
  // True when the value, its ASCII letters lower-cased, is "true"; false otherwise and when absent.
  bool getBoolValue(const std::string& key) const;

  // The type's display name, "Unknown Type" for a value without one (0, 4, 20, 27, 42, and values
  // outside 0 to 45).
  std::string getUserCmdTypeAsString() const;

 private:
  static std::string generateId();

  UserCommandType userCommandType_;
  std::string payload_;
  PayloadMap payloadMap_;
  std::string status_;
  std::string id_;
};
