// The switch to encryption while messages go both ways; run under ThreadSanitizer too
// (EncryptMessageChannelRace.*).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/SecurityKey.h"
#include "messaging/AesEnvelope.h"
#include "tests/messaging/EncryptStack.h"
#include "tests/support/Latch.h"

TEST(EncryptMessageChannelRace, EachMessageIsHandledWhollyInOneModeWhileTheSwitchRuns) {
  constexpr int kMessages = 1000;
  const auto key = tessarin::crypto::decode_hex(kKey32Hex);
  std::vector<std::string> sealed;
  for (int i = 0; i < kMessages; ++i) sealed.push_back(messaging::aes_envelope::seal(key, "in-" + std::to_string(i)));

  EncryptStack stack;
  stack.listen();
  Latch go;
  std::thread publisher([&] {
    go.wait();
    for (int i = 0; i < kMessages; ++i) stack.publish("out-" + std::to_string(i));
  });
  std::thread receiver([&] {
    go.wait();
    for (int i = 0; i < kMessages; ++i) stack.receive(sealed[i]);
  });
  go.open();
  // Switch once both sides are under way.
  while (stack.bottom->sent().size() < kMessages / 4) std::this_thread::yield();
  stack.top->configure(jsonOf(R"({"encrypt": true})"));
  publisher.join();
  receiver.join();
  ASSERT_TRUE(stack.bottom->drain());

  // Sent: each in clear or an envelope of exactly its content; once encrypted, every later one too.
  const auto sent = stack.bottom->sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kMessages));
  bool encrypting = false;
  for (int i = 0; i < kMessages; ++i) {
    const std::string content = stack.sentContent(i);
    const std::string plain = "out-" + std::to_string(i);
    if (content == plain) {
      EXPECT_FALSE(encrypting) << "message " << i << " in clear after an encrypted one";
      continue;
    }
    encrypting = true;
    EXPECT_EQ(messaging::aes_envelope::open(key, content), plain) << "message " << i;
  }
  EXPECT_EQ(stack.top->mode(), "AES-256-CBC");

  // Delivered in order, each either passed through whole (the envelope) or decrypted whole.
  const auto delivered = stack.deliveredSoFar();
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  bool decrypting = false;
  for (int i = 0; i < kMessages; ++i) {
    if (delivered[i] == sealed[i]) {
      EXPECT_FALSE(decrypting) << "message " << i << " passed through after a decrypted one";
      continue;
    }
    decrypting = true;
    EXPECT_EQ(delivered[i], "in-" + std::to_string(i));
  }
  EXPECT_TRUE(stack.errorsSoFar().empty());
}
