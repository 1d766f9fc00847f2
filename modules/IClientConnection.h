#pragma once
// IClientConnection: one accepted connection of the transfer client's local server, as its session
// sees it. Both sends hand one text message to the websocket library and answer whether it took it;
// they may be called from any thread (the connection serialises them) and never throw.

#include <string>

#include <json/value.h>

class IClientConnection {
 public:
  virtual ~IClientConnection() = default;
  // Sends the text as one text message.
  virtual bool send(const std::string& text) = 0;
  // Sends the value written compactly on one line, ended by a line feed.
  virtual bool sendJson(const Json::Value& value) = 0;
};
