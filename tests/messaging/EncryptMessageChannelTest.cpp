/*
 * Checks the encrypting channel from both ends of an EncryptStack, with the openssl command-line
 * tool as an independent judge of the envelope. A test calls configure to switch encryption on;
 * publish() then sends down to the bottom channel, where sentContent() reads what left, and
 * receive() sends up from there to the listener. Deliveries are read after drain(), and failures
 * are looked for in errorsSoFar() and in the captured log lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/SecurityKey.h"
#include "messaging/AesEnvelope.h"
#include "tests/messaging/EncryptStack.h"
#include "tests/support/LineCapture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

using messaging::message;

namespace {

const char* kOpenssl = "/usr/bin/openssl";

// Two digits a byte, as openssl takes its key and IV. The loop variable is unsigned because a
// negative char would widen to an int with leading f digits: 0xf0 would become fffffff0, and the
// three-byte buffer would keep just "ff".
std::string hexOf(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// Base64 text decoded by the cipher library's command-line tool, not by our codec.
std::string opensslBase64Decode(TempFolder& folder, const std::string& text) {
  const std::string in = folder.write("b64.txt", text + "\n");
  const ProgramResult r = runProgram(kOpenssl, {"base64", "-d", "-A", "-in", in, "-out", folder.file("b64.bin")});
  EXPECT_EQ(r.exitCode, 0);
  return folder.read("b64.bin");
}

std::vector<std::string> linesWith(const LineCapture& capture, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines())
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace

TEST(EncryptMessageChannel, SendsTheEnvelopeThatTheCipherToolOpens) {
  TempFolder folder;
  EncryptStack stack;
  stack.top->configure(jsonOf(R"({"encrypt": true})"));
  stack.publish("{}");
  stack.publish("{}");

  // Sixteen IV bytes make exactly 22 Base64 characters and two equals signs, so the first group
  // also fixes the IV's length.
  const std::regex form(R"re(^\{"iv" : "([A-Za-z0-9+/]{22}==)", "cipherText": "([A-Za-z0-9+/]+={0,2})" \}$)re");
  std::smatch pieces;
  const std::string envelope = stack.sentContent(0);
  ASSERT_TRUE(std::regex_match(envelope, pieces, form)) << envelope;
  const std::string iv = opensslBase64Decode(folder, pieces[1]);
  EXPECT_EQ(iv.size(), 16u);
  // "{}" is 2 bytes, padded with 14 more to one full AES block.
  EXPECT_EQ(opensslBase64Decode(folder, pieces[2]).size(), 16u);

  folder.write("cipher.b64", std::string(pieces[2]) + "\n");
  // Key and IV are given directly in hex, so openssl derives nothing from a password; -a -A
  // decodes the one-line Base64 before decrypting.
  const ProgramResult r = runProgram(kOpenssl, {"enc", "-d", "-aes-256-cbc", "-a", "-A", "-K", kKey32Hex, "-iv", hexOf(iv),
                                                "-in", folder.file("cipher.b64"), "-out", folder.file("plain")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(folder.read("plain"), "{}");

  // The same text went out twice under the same key, so a repeated IV would give an identical
  // envelope.
  EXPECT_NE(stack.sentContent(1), envelope) << "every envelope has a fresh IV";
  // The header travels in clear.
  const Json::Value wire = jsonOf(stack.bottom->sent()[0]);
  EXPECT_EQ(wire["context"].asString(), "upload");
  EXPECT_EQ(wire["originator"].asString(), "tessarin-app");
}

TEST(EncryptMessageChannel, OpensAnEnvelopeOfTheCipherToolInAnyMemberOrderAndSpacing) {
  TempFolder folder;
  const std::string plain = R"({"files":["a b.txt"],"size":12345})";
  const std::string ivHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  folder.write("plain", plain);
  ASSERT_EQ(runProgram(kOpenssl, {"enc", "-aes-256-cbc", "-a", "-A", "-K", kKey32Hex, "-iv", ivHex, "-in",
                                  folder.file("plain"), "-out", folder.file("cipher.b64")})
                .exitCode,
            0);
  // A raw line break may not stand inside a JSON string, so any at the end is cut before the text
  // goes into the envelopes.
  std::string cipher = folder.read("cipher.b64");
  while (!cipher.empty() && cipher.back() == '\n') cipher.pop_back();
  const std::string iv = "8OHSw7Sllod4aVpLPC0eDw==";  // Base64 of ivHex

  // In the last variant the first iv decodes to 3 bytes, which cannot serve as a 16-byte IV, so a
  // delivery proves that the later one was used.
  const std::string envelopes[] = {
      "{\"cipherText\":\"" + cipher + "\",\"iv\":\"" + iv + "\"}",
      "\n\t{ \"cipherText\" :\n\"" + cipher + "\" ,\r\n \"iv\"\t:  \"" + iv + "\"  }",
      "{\"v\":2,\"iv\":\"" + iv + "\",\"cipherText\":\"" + cipher + "\"}",             // another member
      "{/* page */ \"\\u0069v\":\"" + iv + "\",\"cipherText\":\"" + cipher + "\"}",   // comment, escaped name
      "{\"iv\":\"AAAA\",\"cipherText\":\"" + cipher + "\",\"iv\":\"" + iv + "\"}",     // the later one counts
  };
  EncryptStack stack;
  stack.listen();
  stack.top->configure(jsonOf(R"({"encrypt": true})"));
  for (const auto& envelope : envelopes) stack.receive(envelope);
  ASSERT_TRUE(stack.bottom->drain());
  EXPECT_EQ(stack.deliveredSoFar(), std::vector<std::string>(std::size(envelopes), plain));
  EXPECT_TRUE(stack.errorsSoFar().empty());
}

TEST(EncryptMessageChannel, SwitchesOnOnlyWithEncryptTrueAndTheModeAes) {
  // The row "encrypt absent" gives four values one after another, null and an array among them,
  // and none may throw or switch. The last row shows that a later false does not end encryption.
  const struct {
    const char* name;
    const char* mode;
    std::vector<const char*> options;  // given to configure in turn
    bool on;
  } cases[] = {
      {"before configure", "AES-256-CBC", {}, false},
      {"encrypt false", "AES-256-CBC", {R"({"encrypt": false})"}, false},
      {"encrypt absent", "AES-256-CBC", {R"({})", R"({"other": true})", "null", "[true]"}, false},
      {"encrypt a text", "AES-256-CBC", {R"({"encrypt": "true"})"}, false},
      {"mode NONE", "NONE", {R"({"encrypt": true})"}, false},
      {"another mode", "AES-128-CBC", {R"({"encrypt": true})"}, false},
      {"on", "AES-256-CBC", {R"({"encrypt": true})"}, true},
      {"on by a number", "AES-256-CBC", {R"({"encrypt": 1})"}, true},
      {"on for good", "AES-256-CBC", {R"({"encrypt": true})", R"({"encrypt": false})"}, true},
  };
  for (const auto& c : cases) {
    // A new stack for each row, since a channel once switched on stays on and would spoil the rows
    // after it.
    EncryptStack stack(c.mode);
    stack.listen();
    for (const char* options : c.options) stack.top->configure(jsonOf(options));
    stack.publish(R"({"a":1})");
    // Sealed with the session's own key in each row, so the outcome depends on the switch alone:
    // "page" when on, the untouched envelope when off.
    const std::string sealed = messaging::aes_envelope::seal(tessarin::crypto::decode_hex(kKey32Hex), "page");
    stack.receive(sealed);
    ASSERT_TRUE(stack.bottom->drain());

    EXPECT_EQ(stack.top->mode(), c.on ? "AES-256-CBC" : "NONE") << c.name;
    EXPECT_EQ(stack.sentContent(0) != R"({"a":1})", c.on) << c.name;
    EXPECT_EQ(stack.deliveredSoFar(), std::vector<std::string>{c.on ? "page" : sealed}) << c.name;
    EXPECT_EQ(stack.bottom->configureCalls, 0) << c.name << ": configure is not passed on";
  }
}

TEST(EncryptMessageChannel, AnEmptyContentTravelsInClearEitherWay) {
  EncryptStack stack;
  stack.listen();
  stack.top->configure(jsonOf(R"({"encrypt": true})"));
  // Both directions run after the switch. Empty text is not sealed on the way out, and on the way
  // in it is delivered, not refused as content that cannot be parsed.
  stack.publish("");
  stack.receive("");
  ASSERT_TRUE(stack.bottom->drain());
  EXPECT_EQ(stack.sentContent(0), "");
  EXPECT_EQ(stack.deliveredSoFar(), std::vector<std::string>{""});
}

TEST(EncryptMessageChannel, ADroppedMessageIsLoggedAndReportedOnceAndTheNextOneDelivered) {
  const auto key = tessarin::crypto::decode_hex(kKey32Hex);
  const std::string otherKey = "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";
  // The rows fail at different stages: finalizing the cipher, checking the IV's length, parsing
  // the content, and in the listener itself. The long iv decodes to 17 bytes, one more than fits;
  // the missing one fails the length check from below.
  const struct {
    const char* name;
    std::string content;
    std::string text;  // of the log line after "decrypting message failed: ", and of the report
  } cases[] = {
      // A fixed IV: this envelope's padding fails under the session's key (a random one would pass 1 in 256).
      {"wrong key",
       messaging::aes_envelope::seal(tessarin::crypto::decode_hex(otherKey),
                                     tessarin::crypto::decode_hex("00112233445566778899aabbccddeeff"), "secret words"),
       "Failed to finalize cipher:"},
      {"no iv", R"({"cipherText": "AAAAAAAAAAAAAAAAAAAAAA=="})",
       "Invalid length. The length is smaller than the minimum value."},
      {"long iv", R"({"iv": "AAECAwQFBgcICQoLDA0ODxA=", "cipherText": "AAAA"})",
       "Invalid length. The length is exceeds the maximum value."},
      {"not JSON", "secret words", "cannot parse message content for decryption: **msg redacted**"},
      {"throwing listener", messaging::aes_envelope::seal(key, "refuse"), "listener refused"},
  };
  for (const auto& c : cases) {
    LineCapture capture;
    EncryptStack stack;
    std::vector<std::string> delivered;
    // Used in place of listen() because it has to throw for one content. It throws before storing,
    // so "refuse" never enters delivered.
    stack.top->subscribe("upload", [&](message& m) {
      if (m.content == "refuse") throw std::runtime_error("listener refused");
      delivered.push_back(m.content);
    });
    stack.top->configure(jsonOf(R"({"encrypt": true})"));
    stack.receive(c.content);
    // A good envelope follows on the same channel and arrives only if the failure before it left
    // the channel working.
    stack.receive(messaging::aes_envelope::seal(key, "next"));
    ASSERT_TRUE(stack.bottom->drain());

    EXPECT_EQ(delivered, std::vector<std::string>{"next"}) << c.name;
    const auto lines = linesWith(capture, "decrypting message failed: ");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("[encrypt_message_channel"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("decrypting message failed: " + c.text), std::string::npos) << lines[0];
    ASSERT_EQ(stack.errorsSoFar().size(), 1u) << c.name;
    // The stack's handler stores an error as its type, a space and its text. rfind from position 0
    // can match at the start only, so this is a prefix test.
    EXPECT_EQ(stack.errorsSoFar()[0].rfind("2 " + c.text, 0), 0u) << stack.errorsSoFar()[0];
    // These words are the plaintext of the wrong-key row and the whole content of the not-JSON
    // row; neither may reach the log.
    EXPECT_FALSE(capture.hasLineContaining("secret words")) << c.name;
  }
}

TEST(EncryptMessageChannel, AKeyThatCannotWorkIsRefusedAtTheSwitch) {
  // kKey16 and kKey48 are well-formed Base64 but decode to 16 and 48 bytes, where AES-256 takes
  // 32.
  for (const char* key : {kKey16, kKey48, "", "not a key at all"}) {
    // Building the channel with such a key does not throw; the refusal comes with configure, after
    // which messages still go out in clear.
    EncryptStack stack("AES-256-CBC", key);
    EXPECT_THROW(stack.top->configure(jsonOf(R"({"encrypt": true})")), std::invalid_argument) << key;
    EXPECT_EQ(stack.top->mode(), "NONE") << key;
    stack.publish("{}");
    EXPECT_EQ(stack.sentContent(0), "{}") << key;
  }
  // The same key text under the mode "NONE" switches nothing and is never looked at.
  EncryptStack none("NONE", kKey16);
  EXPECT_NO_THROW(none.top->configure(jsonOf(R"({"encrypt": true})")));
}

TEST(EncryptMessageChannel, AFailingSendBelowIsLoggedAndReportedOnce) {
  // The exception rises from the bottom channel through the split channel to the encrypting one,
  // whose publish catches it. The log prefix speaks of encryption, yet it covers the sending below
  // as well.
  struct RefusingChannel : TestChannel {
    void publish(const message&) override { throw std::runtime_error("socket gone"); }
  };
  LineCapture capture;
  EncryptStack stack("AES-256-CBC", kKey32, std::make_shared<RefusingChannel>());
  stack.top->configure(jsonOf(R"({"encrypt": true})"));
  EXPECT_NO_THROW(stack.publish("{\"a\":1}"));
  const auto lines = linesWith(capture, "message encryption failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("message encryption failed: socket gone"), std::string::npos);
  EXPECT_EQ(stack.errorsSoFar(), std::vector<std::string>{"2 socket gone"});
}
