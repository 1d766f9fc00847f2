#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "modules/Command.h"

namespace {

const char* const kSecrets[] = {"hunter2", "ak-4711", "tok-123", "svc-data", "store-cfg", "0123abcd", "fedc9876",
                                "stats-key", "mtok-55", "plain-key"};

// A create_transfer document as the user process sends it, holding every secret the link carries.
std::string createTransferDocument() {
  Json::Value doc(Json::objectValue);
  doc["transferType"] = "API";
  doc["originator"] = "page-1";
  doc["token"] = "tok-123";
  doc["apiKey"] = "stats-key";
  doc["key"] = "plain-key";
  Json::Value& config = doc["transferConfig"];
  const std::string e = "com.tessarin.interactivetransfer.engine.";
  config[e + "mode"] = "SEND";
  config[e + "destination_dir"] = "/";
  config[e + "password"] = "hunter2";
  config[e + "api_key"] = "ak-4711";
  config[e + "service_data"] = "svc-data";
  config[e + "storage.config"] = "store-cfg";
  config[e + "file_crypt_config"] = "{\"iv\":\"fedc9876\",\"key\":\"0123abcd\"}";
  config[e + "process_manifest_token"] = "mtok-55";
  Json::Value servers(Json::arrayValue);
  servers.append("host.example");
  config[e + "servers"] = servers;
  return JsonValueHelper::styledText(doc);
}

void expectNoSecret(const std::string& masked) {
  for (const char* secret : kSecrets) EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
}

TEST(TransferConfigMaskTest, HidesEverySecretOfAWholeCreateTransferDocument) {
  const std::string doc = createTransferDocument();
  const std::string masked = TransferConfigMask::mask(doc);
  expectNoSecret(masked);
  // What is not secret stays, member names included.
  EXPECT_NE(masked.find("host.example"), std::string::npos);
  EXPECT_NE(masked.find("\"com.tessarin.interactivetransfer.engine.password\":\"******\""), std::string::npos);
  EXPECT_NE(masked.find("\"transferType\":\"API\""), std::string::npos);
}

TEST(TransferConfigMaskTest, HidesTheDocumentInsideACommandInsideAFrame) {
  // The document as the payload of a command request, the request as the payload of a frame: two and
  // three levels of escaping.
  CommandRequest request;
  request.setCommandName("create_transfer");
  request.setPayload(createTransferDocument());
  const std::string command = request.toJson();
  Json::Value frame(Json::objectValue);
  frame["type"] = "rmtcmd";
  frame["payload"] = command;
  const std::string frameText = JsonValueHelper::styledText(frame);
  for (const std::string& text : {command, frameText}) {
    const std::string masked = TransferConfigMask::mask(text);
    expectNoSecret(masked);
    EXPECT_NE(masked.find("host.example"), std::string::npos);
    EXPECT_NE(masked.find("create_transfer"), std::string::npos);
  }
}

TEST(TransferConfigMaskTest, TableOfMembers) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {R"({"key":"s3cr\"et","other":"kept"})", R"({"key":"******","other":"kept"})"},
      {R"({"key" : "spaced"})", R"({"key":"******"})"},
      {R"({"key":42})", R"({"key":"******"})"},
      {R"({"key":null})", R"({"key":null})"},
      {R"({"keys":"kept","monkey":"kept"})", R"({"keys":"kept","monkey":"kept"})"},
      {R"({"Password":"x","api_key":"y"})", R"({"Password":"******","api_key":"******"})"},
      {R"({"outer":"{\"key\":\"inner\"}"})", R"({"outer":"{\"key\":\"******\"}"})"},
      {R"({"outer":"{\"name\":\"inner\"}"})", R"({"outer":"{\"name\":\"inner\"}"})"},
      {R"({"token":{"a":"b","c":[1,"d"]}})", R"({"token":{"a":"******","c":["******","******"]}})"},
      {R"({"encryptionInfo":{"encryptionMode":["AES-256-CBC"],"symmetricKey":"a2V5"}})",
       R"({"encryptionInfo":{"encryptionMode":["AES-256-CBC"],"symmetricKey":"******"}})"},
      {R"({"SYMMETRICKEY":"a2V5","symmetricKeys":"kept"})", R"({"SYMMETRICKEY":"******","symmetricKeys":"kept"})"},
      {R"({"manifestToken":"bearer-1","manifestEndpoint":"https://m"})",
       R"({"manifestEndpoint":"https://m","manifestToken":"******"})"},
      {"not json \"key\":\"x\"", "(18 bytes not shown: not one JSON document)"},
      {R"({"key":"unterminated)", "(20 bytes not shown: not one JSON document; names: key)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferConfigMask::mask(c.text), c.masked) << c.text;
}

// The secrets of one document, each a text of 'Q's: the documents below hold no 'Q' anywhere else, so a
// 'Q' in a masked text is a secret, or a piece of one, in the clear.
std::string plantedDocument() {
  Json::Value doc(Json::objectValue);
  doc["transferType"] = "API";
  doc["token"] = "QQ";
  doc["apiKey"] = "QQQ";
  doc["key"] = "QQQQ";
  Json::Value& config = doc["transferConfig"];
  const std::string e = "com.tessarin.interactivetransfer.engine.";
  config[e + "mode"] = "SEND";
  config[e + "password"] = "Q";
  config[e + "service_data"] = "QQ";
  config[e + "storage.config"] = "{\"user\":\"u\",\"pass\":\"QQQ\"}";
  config[e + "file_crypt_config"] = "{\"iv\":\"QQQQ\",\"key\":\"QQQQQ\"}";
  config[e + "servers"] = "[{\"target\":\"host.example\"}]";
  return JsonValueHelper::styledText(doc);
}

// The document, the command carrying it and the frame carrying the command (zero, one and two levels
// of escaping).
std::vector<std::string> plantedTexts() {
  CommandRequest request;
  request.setCommandName("create_transfer");
  request.setPayload(plantedDocument());
  Json::Value frame(Json::objectValue);
  frame["type"] = "cmd";
  frame["cmd"] = "rmtcmd";
  frame["params"]["payload"] = request.toJson();
  return {plantedDocument(), request.toJson(), JsonValueHelper::compactText(frame)};
}

bool holdsSecret(const std::string& masked) { return masked.find('Q') != std::string::npos; }

// Found by driving the local link with malformed frames: the mask looked only inside strings that had
// their closing quote, and only where well-formed JSON has member names, so a text cut off anywhere
// inside a secret, or a member after a missing comma, was logged in the clear.
TEST(TransferConfigMaskTest, EveryCutOfATextHoldingEachSecretShowsNone) {
  for (const std::string& text : plantedTexts()) {
    ASSERT_TRUE(holdsSecret(text));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string masked = TransferConfigMask::mask(text.substr(0, cut));
      ASSERT_FALSE(holdsSecret(masked)) << "cut at " << cut << " of " << text << "\nmasked: " << masked;
    }
    EXPECT_EQ(TransferConfigMask::mask(text).find('\n'), std::string::npos) << "the masked text is one line";
  }
}

TEST(TransferConfigMaskTest, MalformedDocumentsShowNoSecret) {
  const std::string e = "\"com.tessarin.interactivetransfer.engine.";
  const std::string cases[] = {
      R"({"a":"b" "password":"Q"})",
      R"(["password":"QQ"])",
      R"({"a":1}}, "apiKey":"QQ", "b":2})",
      R"("token":"QQ", "x":"y")",
      R"({"key":{"a":"QQ" "b":["QQ" "QQ"]}})",
      R"({"iv":  QQ  QQ})",
      R"({"x":"{\"password\":\"QQ\"" "y":1})",
      R"({"payload":"{\"transferConfig\":{\"password\" \"QQ)",
      R"({"payload":"{\"transferConfig\":{\"password\":\"QQ\u00)",
      R"(/* "password":"QQ" */ {"a":1})",
      "{\"a\":1,\n" + e + "password\"\n:\n\"QQ\"}",
      "{" + e + "storage.config\":{\"a\":[{\"b\":\"QQ",
      "{" + e + "file_crypt_config\":\"{\\\"iv\\\":\\\"QQ",
  };
  for (const std::string& text : cases) {
    const std::string masked = TransferConfigMask::mask(text);
    EXPECT_FALSE(holdsSecret(masked)) << text << "\nmasked: " << masked;
  }
}

TEST(TransferConfigMaskTest, TheGivenTextIsNeverChanged) {
  const std::string text = R"({"key":"v"})";
  TransferConfigMask mask(text);
  EXPECT_EQ(mask.mask(), R"({"key":"******"})");
  EXPECT_EQ(text, R"({"key":"v"})");
}

}  // namespace
