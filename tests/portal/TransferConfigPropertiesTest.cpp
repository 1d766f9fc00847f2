/*
 * Checks how TransferConfigProperties reads, changes and logs a transfer config given as JSON
 * text. Each test builds a document from a literal, then looks at it through the getters, through
 * getRoot for what is really stored, and through the captured log lines. Top-level members and
 * those inside "transferConfig" are separate levels, each with its own setters. Bad input is
 * expected to give defaults and a log line without secrets, not an exception.
 */
#include <gtest/gtest.h>

#include <string>

#include "portal/TransferConfigProperties.h"
#include "tests/support/LineCapture.h"

namespace {

const std::string kDest = "com.tessarin.interactivetransfer.engine.destination_dir";

class TransferConfigPropertiesTest : public ::testing::Test {
 protected:
  // The constructor of TransferConfigProperties already logs, so the levels are set, and capture
  // is in place, before a test builds its document.
  TransferConfigPropertiesTest() {
    logger::get_logger("TransferConfigProperties")->set_level(logger::debug);
    logger::get_logger("JsonValueHelper")->set_level(logger::warning);
  }
  // Puts dest into the JSON unescaped, so callers double each backslash for JSON and again for
  // C++: four in the source are one in the value. With no mode member the document counts as a
  // download.
  static std::string download(const std::string& dest) {
    return "{\"transferConfig\":{\"" + kDest + "\":\"" + dest + "\"}}";
  }
  LineCapture capture;
};

TEST_F(TransferConfigPropertiesTest, ResolvesADownloadDestination) {
  TransferConfigProperties relative(download("C:\\\\Data\\\\..\\\\Out"));
  EXPECT_EQ(relative.getDestinationDir(), "C:/Out");
  EXPECT_EQ(relative.getRoot()["transferConfig"][kDest].asString(), "C:/Out");
  EXPECT_TRUE(capture.hasLineContaining("expanded " + kDest + " in transfer config from \"C:\\Data\\..\\Out\" to \"C:/Out\""));
  // Without this the "expanded" line of the first document would still be found below. D:\In only
  // has its separator turned, which is not logged as an expansion.
  capture.clear();
  TransferConfigProperties plain(download("D:\\\\In"));
  EXPECT_EQ(plain.getDestinationDir(), "D:/In");
  EXPECT_FALSE(capture.hasLineContaining("expanded"));
  EXPECT_TRUE(plain.getMode());
}

TEST_F(TransferConfigPropertiesTest, AnUploadKeepsItsDestination) {
  // Mode SEND makes this an upload, so the backslashes and the ".." stay as given.
  TransferConfigProperties upload("{\"transferConfig\":{\"com.tessarin.interactivetransfer.engine.mode\":\"SEND\",\"" + kDest +
                                  "\":\"C:\\\\Data\\\\..\\\\Out\"}}");
  EXPECT_EQ(upload.getDestinationDir(), "C:\\Data\\..\\Out");
  EXPECT_FALSE(upload.getMode());
}

TEST_F(TransferConfigPropertiesTest, WithoutTransferConfigTheFirstSetterCreatesIt) {
  TransferConfigProperties doc("{\"transferId\":\"t1\"}");
  EXPECT_EQ(doc.getDestinationDir(), "");
  doc.setProxyHost("proxy.local");
  // Comparing the whole object shows that neither the constructor nor the earlier read of the
  // destination left an extra member behind.
  Json::Value expected(Json::objectValue);
  expected["com.tessarin.interactivetransfer.engine.http.proxy_host"] = "proxy.local";
  EXPECT_EQ(doc.getRoot()["transferConfig"], expected);
  EXPECT_EQ(doc.getProxyHost(), "proxy.local");
  EXPECT_EQ(doc.getTransferId(), "t1");
  // setProperty writes at the top level, while setProxyPort writes into transferConfig.
  doc.setProperty("manifest", "m.json");
  doc.setProxyPort("8080");
  EXPECT_EQ(doc.getRoot()["manifest"].asString(), "m.json");
  EXPECT_EQ(doc.getRoot()["transferConfig"]["com.tessarin.interactivetransfer.engine.http.proxy_port"].asString(), "8080");
}

TEST_F(TransferConfigPropertiesTest, OnlyTheTextTrueGeneratesAManifest) {
  const std::string key = "com.tessarin.interactivetransfer.engine.generate_manifest";
  // The quotes inside the literals matter: the first case is a JSON string, the third the JSON
  // boolean true, which does not count.
  const std::pair<const char*, bool> cases[] = {{"\"true\"", true}, {"\"True\"", false}, {"true", false}, {"\"1\"", false}};
  for (const auto& c : cases) {
    TransferConfigProperties doc("{\"transferConfig\":{\"" + key + "\":" + c.first + "}}");
    EXPECT_EQ(doc.isGenerateManifest(), c.second) << c.first;
  }
}

TEST_F(TransferConfigPropertiesTest, NonStringMembersReadAsDefaultsWithAWarning) {
  TransferConfigProperties doc("{\"transferId\":42,\"transferConfig\":\"not an object\"}");
  EXPECT_EQ(doc.getTransferId(), "");
  EXPECT_TRUE(capture.hasLineContaining("for key \"transferId\" is not"));
  EXPECT_EQ(doc.getProperty("absent", "fallback"), "fallback");
  EXPECT_EQ(doc.getProcessManifestToken(), "");
  // The setter replaces the text under transferConfig by a new object, so "b" is its single
  // member.
  doc.setConfigProperty("a", "b");
  EXPECT_EQ(doc.getRoot()["transferConfig"]["a"].asString(), "b");
  EXPECT_EQ(doc.getRoot()["transferConfig"].size(), 1u);
}

TEST_F(TransferConfigPropertiesTest, TextThatIsNotADocumentIsLoggedMasked) {
  TransferConfigProperties broken("{\"password\":\"hunter2\",");
  // The text is 22 bytes long and ends after a comma, so parsing fails at its end; the line gives
  // length and position instead of the content.
  EXPECT_TRUE(capture.hasLineContaining("Error occurred parsing transfer config: 22 bytes, not JSON at byte 22"));
  EXPECT_FALSE(capture.hasLineContaining("hunter2"));
  EXPECT_EQ(broken.getTransferId(), "");
  EXPECT_TRUE(broken.getRoot().isNull());
  // The root is still null after the failed parse, and the first setter turns it into an object.
  broken.setProperty("transferId", "x");
  EXPECT_EQ(broken.getTransferId(), "x");
  capture.clear();
  TransferConfigProperties array("[1]");
  EXPECT_TRUE(capture.hasLineContaining("Error occurred parsing transfer config:[1]"));
  TransferConfigProperties null("null");
  // The line about [1] is still captured, so the text searched for has to include "null".
  EXPECT_FALSE(capture.hasLineContaining("Error occurred parsing transfer config:null"));
}

}  // namespace

namespace {

TEST_F(TransferConfigPropertiesTest, WarningsShowNoSecretOfAMemberOfTheWrongKind) {
  TransferConfigProperties doc(
      "{\"transferConfig\":{\"com.tessarin.interactivetransfer.engine.file_crypt_config\":{\"key\":\"k-777\",\"iv\":\"v-888\"},"
      "\"com.tessarin.interactivetransfer.engine.servers\":{\"host\":\"h\",\"password\":\"p-999\"}}}");
  EXPECT_EQ(doc.getConfigProperty("com.tessarin.interactivetransfer.engine.file_crypt_config"), "");
  EXPECT_EQ(doc.getConfigProperty("com.tessarin.interactivetransfer.engine.servers"), "");
  // The crypt config is hidden as a whole, while the servers object keeps its host and loses just
  // the password.
  EXPECT_TRUE(capture.hasLineContaining("json value \"******"));
  EXPECT_TRUE(capture.hasLineContaining("\"host\":\"h\""));
  for (const char* secret : {"k-777", "v-888", "p-999"}) EXPECT_FALSE(capture.hasLineContaining(secret)) << secret;
}

}  // namespace
