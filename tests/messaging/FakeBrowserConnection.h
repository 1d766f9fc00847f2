#pragma once
// FakeBrowserConnection: an established browser session for the tests, keeping the rules of the user
// library's connection: a callback is copied under the lock and called outside it (so clearing it does
// not disturb a call under way), a connection marked closed relays no frame and sends nothing, close()
// marks it closed and ends the websocket. frame() and socketClosed() play the server; calls() lists
// what the channel asked of the connection, in order. The session id and handshake information are
// given at construction ("session-1" and an empty object by default).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/JsonValueHelper.h"
#include "messaging/IBrowserConnection.h"

class FakeBrowserConnection : public IBrowserConnection {
 public:
  explicit FakeBrowserConnection(std::string sessionId = "session-1", Json::Value info = Json::Value(Json::objectValue))
      : sessionId_(std::move(sessionId)), info_(std::move(info)) {}

  bool sendJson(const Json::Value& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    sent_.push_back(JsonValueHelper::compactText(value));
    return true;
  }
  void setOnMessage(message_callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("setOnMessage");
    onMessage_ = std::move(callback);
  }
  void setOnClose(close_callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("setOnClose");
    onClose_ = std::move(callback);
  }
  void clearOnMessage() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("clearOnMessage");
    onMessage_ = nullptr;
  }
  void clearOnClose() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("clearOnClose");
    onClose_ = nullptr;
  }
  void markClosed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("markClosed");
    closed_ = true;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("close");
    closed_ = true;
    socketOpen_ = false;
  }
  std::string sessionId() const override { return sessionId_; }
  Json::Value sessionInfo() const override { return info_; }

  // A text frame of the page; false when the connection relayed it to nobody.
  bool frame(const std::string& text) {
    message_callback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || !onMessage_) return false;
      callback = onMessage_;
    }
    callback(text);
    return true;
  }
  // The websocket has closed.
  void socketClosed() {
    close_callback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socketOpen_ = false;
      callback = onClose_;
    }
    if (callback) callback();
  }
  // The frame callback as it stands, as a server's call under way holds it.
  message_callback heldFrameCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMessage_;
  }

  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  bool socketOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return socketOpen_;
  }

 private:
  const std::string sessionId_;
  const Json::Value info_;
  std::mutex mutex_;
  message_callback onMessage_;
  close_callback onClose_;
  bool closed_ = false;
  bool socketOpen_ = true;
  std::vector<std::string> sent_;
  std::vector<std::string> calls_;
};
