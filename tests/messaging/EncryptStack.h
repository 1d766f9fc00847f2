#pragma once
// EncryptStack: the stack that the sessions build (an encrypt channel over a split channel that never
// cuts, over a TestChannel), with what reached its error callback and the whole messages delivered to
// its "upload" listener. The far side plays through receive(); sentContent() is the content string of
// a sent part as the wire carries it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/EncryptMessageChannel.h"
#include "messaging/SplitMessageChannel.h"
#include "tests/messaging/TestChannel.h"
#include "tests/support/JsonText.h"

// The 32 bytes 0x00 to 0x1f, and other keys as the page sends them (Base64).
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kKey32Hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey48 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
constexpr const char* kOtherKey32 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

struct EncryptStack {
  explicit EncryptStack(const std::string& mode = "AES-256-CBC", const std::string& key = kKey32,
                        std::shared_ptr<TestChannel> concrete = std::make_shared<TestChannel>())
      : bottom(std::move(concrete)),
        top(std::make_shared<messaging::encrypt_message_channel>(
            std::make_shared<messaging::split_message_channel>(bottom, 0xFFFFFFFFu), mode, key)) {
    top->set_error_handler([this](messaging::messaging_error& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(std::to_string(e.type) + " " + e.text);
    });
  }

  void listen() {
    top->subscribe("upload", [this](messaging::message& m) {
      std::lock_guard<std::mutex> lock(mutex);
      delivered.push_back(m.content);
    });
  }

  void publish(const std::string& content) {
    messaging::message m;
    m.originator = "tessarin-app";
    m.messageid = "out-" + std::to_string(++sentCount);
    m.type = "event";
    m.context = "upload";
    m.content = content;
    top->publish(m);
  }

  void receive(const std::string& content) {
    messaging::message m;
    m.messageid = "in-" + std::to_string(++receivedCount);
    m.type = "request";
    m.context = "upload";
    m.content = content;
    bottom->receive(m);
  }

  std::string sentContent(std::size_t i) const { return jsonOf(bottom->sent().at(i))["content"].asString(); }

  std::vector<std::string> deliveredSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
  std::vector<std::string> errorsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  std::shared_ptr<TestChannel> bottom;
  std::shared_ptr<messaging::encrypt_message_channel> top;
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::vector<std::string> errors;
  int sentCount = 0;
  int receivedCount = 0;
};
