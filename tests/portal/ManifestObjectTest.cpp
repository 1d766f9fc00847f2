/*
 * Drives ManifestObject against real files in a temporary folder: a document is read from its
 * path, queried and changed through accessors, written back and compared byte for byte. The
 * fixture also captures log lines, so a test can check what was logged and what was kept out. Two
 * rules run through the tests: looking up a missing key adds it to the document in memory as null,
 * and write() puts a file on disk only after a successful read or a setter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <json/json.h>

#include "portal/ManifestObject.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

class ManifestObjectTest : public ::testing::Test {
 protected:
  // Trace level lets the "reading manifest" line reach the capture. Tests that raise the level to
  // error need no reset, because this runs again for each test.
  ManifestObjectTest() { logger::get_logger("ManifestObject")->set_level(logger::trace); }
  TempFolder folder;
  LineCapture capture;
};

TEST_F(ManifestObjectTest, ReadSetAndWriteKeepTheOtherKeys) {
  // The comment and the CRLF are there on purpose: reading must accept both, and the rewritten
  // file has neither.
  const std::string path = folder.write(
      "m.json", "{\"status\":\"COMPLETED\",\"files\":[{\"name\":\"a\"}],\"transferId\":\"client-1\" /* c */}\r\n");
  ManifestObject manifest(path);
  ASSERT_TRUE(manifest.read());
  EXPECT_TRUE(capture.hasLineContaining("manifest: \"" + path + "\", reading manifest"));
  EXPECT_TRUE(manifest.isCompleted());
  // Completed but not valid: the two answers depend on different keys, and no endpoint has been
  // set yet.
  EXPECT_FALSE(manifest.isValid());
  manifest.setTransferId("1234");
  manifest.setDestinationFolder("/dest");
  manifest.setManifestEndpoint("https://m.example/post");
  manifest.setManifestToken("tok");
  ASSERT_TRUE(manifest.write());
  EXPECT_EQ(folder.read("m.json"),
            "{\"destinationFolder\":\"/dest\",\"files\":[{\"name\":\"a\"}],\"manifestEndpoint\":\"https://m.example/post\","
            "\"manifestToken\":\"tok\",\"status\":\"COMPLETED\",\"transferId\":\"1234\"}\n");

  ManifestObject again(path);
  ASSERT_TRUE(again.read());
  EXPECT_TRUE(again.isValid());
  EXPECT_EQ(again.getManifestEndpoint(), "https://m.example/post");
  EXPECT_EQ(again.getManifestToken(), "tok");
  // Equal only because the lookups above name keys the file already has; a lookup of a missing key
  // would have added a null to one side.
  EXPECT_EQ(again.getDocument(), manifest.getDocument());
  EXPECT_EQ(again.getPath(), fileops::FilePath(path));
}

TEST_F(ManifestObjectTest, ValidityAndCompletionReadTextsOnly) {
  struct Case {
    const char* json;
    bool valid;
    bool completed;
  };
  // An endpoint counts only as a non-empty string, so 7 is as invalid as "". The status must be
  // exactly "COMPLETED"; lower case does not match.
  const Case cases[] = {
      {"{\"manifestEndpoint\":\"https://e\"}", true, false},
      {"{\"manifestEndpoint\":\"\",\"status\":\"COMPLETED\"}", false, true},
      {"{\"manifestEndpoint\":7,\"status\":12}", false, false},
      {"{\"status\":\"completed\"}", false, false},
  };
  for (const Case& c : cases) {
    ManifestObject manifest(folder.write("v.json", c.json));
    ASSERT_TRUE(manifest.read()) << c.json;
    EXPECT_EQ(manifest.isValid(), c.valid) << c.json;
    EXPECT_EQ(manifest.isCompleted(), c.completed) << c.json;
    // Testing reads both keys, and each missing one is added as null; nothing else changes.
    Json::Value expected = jsonOf(c.json);
    for (const char* key : {"manifestEndpoint", "status"})
      if (!expected.isMember(key)) expected[key] = Json::nullValue;
    EXPECT_EQ(manifest.getDocument(), expected) << c.json;
  }
}

TEST_F(ManifestObjectTest, ReadingAMissingKeyAddsItAsNull) {
  ManifestObject manifest(folder.write("k.json", "{\"a\":\"1\"}"));
  ASSERT_TRUE(manifest.read());
  EXPECT_EQ(manifest.getString("a"), "1");
  EXPECT_EQ(manifest.getString("b"), "");
  EXPECT_EQ(manifest.getManifestToken(), "");
  EXPECT_EQ(manifest.toString(), "{\"a\":\"1\",\"b\":null,\"manifestToken\":null}\n");

  // A null document becomes an object on the way; an unread manifest is still never written.
  ManifestObject unread(folder.file("absent.json"));
  EXPECT_FALSE(unread.isValid());
  EXPECT_EQ(unread.toString(), "{\"manifestEndpoint\":null}\n");
  // The lookup has turned the document into an object, yet write() still refuses. A non-null
  // document is therefore not enough to permit a write; a read or a setter is.
  EXPECT_FALSE(unread.write());
  EXPECT_FALSE(fileops::FilePath(folder.file("absent.json")).exists());
}

TEST_F(ManifestObjectTest, SettingTheTransferIdKeepsEveryOtherKeyInCompactSortedForm) {
  const std::string path = folder.write("t.json",
                                        "{\n  \"status\": \"FAILED\",\n  \"transferId\": \"client-9\",\n"
                                        "  \"zFuture\": {\"nested\": [1, \"two\", null]},\n  \"files\": null,\n"
                                        "  \"exitCode\": \"-3\"\n}\n");
  ManifestObject manifest(path);
  ASSERT_TRUE(manifest.read());
  manifest.setTransferId("1234");
  ASSERT_TRUE(manifest.write());
  // Keys without an accessor here, such as zFuture with its nested null, must survive. Only the
  // transfer id, the key order and the whitespace change.
  EXPECT_EQ(folder.read("t.json"),
            "{\"exitCode\":\"-3\",\"files\":null,\"status\":\"FAILED\",\"transferId\":\"1234\","
            "\"zFuture\":{\"nested\":[1,\"two\",null]}}\n");
}

TEST_F(ManifestObjectTest, WhatIsNotAnObjectIsLoggedByLengthNeverByText) {
  // An array and a bare string are well-formed JSON but fail just like the truncated object, since
  // a manifest must be an object.
  for (const std::string text : {"[\"manifestToken\",\"secret-1\"]", "{\"manifestToken\":\"secret-1\"", "\"secret-1\""}) {
    capture.clear();
    const std::string path = folder.write("bad.json", text);
    ManifestObject manifest(path);
    EXPECT_FALSE(manifest.read()) << text;
    EXPECT_TRUE(manifest.getDocument().isNull());
    EXPECT_EQ(manifest.toString(), "null\n");
    // The length stands in for the content, which may hold a token: the bare string "secret-1"
    // with its quotes is logged as 10 bytes.
    EXPECT_TRUE(capture.hasLineContaining("manifest: \"" + path + "\", invalid json: " + std::to_string(text.size()) +
                                          " bytes"))
        << text;
    EXPECT_FALSE(capture.hasLineContaining("secret-1")) << text;
    // Nothing was read, so nothing replaces the file.
    EXPECT_FALSE(manifest.write());
    EXPECT_EQ(folder.read("bad.json"), text);
  }
}

TEST_F(ManifestObjectTest, AnEmptyOrMissingFileReadsFalseQuietly) {
  logger::get_logger("ManifestObject")->set_level(logger::error);
  ManifestObject empty(folder.write("empty.json", ""));
  EXPECT_FALSE(empty.read());
  ManifestObject missing(folder.file("missing.json"));
  EXPECT_FALSE(missing.read());
  // With the level at error, this shows that neither an empty nor a missing file is reported as an
  // error.
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_EQ(missing.toString(), "null\n");
}

TEST_F(ManifestObjectTest, ASetterOnANewObjectMakesADocumentThatCanBeWritten) {
  ManifestObject manifest(folder.file("new.json"));
  manifest.setManifestEndpoint("https://e");
  ASSERT_TRUE(manifest.write());
  EXPECT_EQ(folder.read("new.json"), "{\"manifestEndpoint\":\"https://e\"}\n");
}

TEST_F(ManifestObjectTest, AFailedWriteIsReportedAndLeavesTheFile) {
  logger::get_logger("ManifestObject")->set_level(logger::error);
  ManifestObject manifest(folder.file("no-such-folder/m.json"));
  // Without this setter write() would refuse for want of a document, and its false would say
  // nothing about the missing folder.
  manifest.setTransferId("1");
  EXPECT_FALSE(manifest.write());
  EXPECT_THAT(capture.lines(), ElementsAre(::testing::HasSubstr("Cannot write to file: " + folder.file("no-such-folder/m.json"))));
}

}  // namespace
