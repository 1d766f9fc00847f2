#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  EXPECT_NE(masked.find("\"com.tessarin.interactivetransfer.engine.password\" : \"******\""), std::string::npos);
  EXPECT_NE(masked.find("\"transferType\" : \"API\""), std::string::npos);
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
      {R"({"key" : "spaced"})", R"({"key" : "******"})"},
      {R"({"key":42})", R"({"key":******})"},
      {R"({"key":null})", R"({"key":null})"},
      {R"({"keys":"kept","monkey":"kept"})", R"({"keys":"kept","monkey":"kept"})"},
      {R"({"Password":"x","api_key":"y"})", R"({"Password":"******","api_key":"******"})"},
      {R"({"outer":"{\"key\":\"inner\"}"})", R"({"outer":"{\"key\":\"******\"}"})"},
      {R"({"outer":"{\"name\":\"inner\"}"})", R"({"outer":"{\"name\":\"inner\"}"})"},
      {R"({"token":{"a":"b","c":[1,"d"]}})", R"({"token":{"a":"******","c":[******,"******"]}})"},
      {R"({"manifestToken":"bearer-1","manifestEndpoint":"https://m"})",
       R"({"manifestToken":"******","manifestEndpoint":"https://m"})"},
      {"not json \"key\":\"x\"", "not json \"key\":\"x\""},
      {R"({"key":"unterminated)", R"({"key":"******")"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferConfigMask::mask(c.text), c.masked) << c.text;
}

TEST(TransferConfigMaskTest, TheGivenTextIsNeverChanged) {
  const std::string text = R"({"key":"v"})";
  TransferConfigMask mask(text);
  EXPECT_EQ(mask.mask(), R"({"key":"******"})");
  EXPECT_EQ(text, R"({"key":"v"})");
}

}  // namespace
