/*
 * Checks the JSON that StatisticsParser makes of a Plx::TransferStatistics, both as a document and
 * as a line of text. The tests fill the structure by hand, and the text is parsed back so that
 * members are compared by value, not by their place in the line. Numbers are expected as text, and
 * codes as names where they have one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "portal/StatisticsParser.h"

namespace {

// A failed parse is recorded but does not end the test; the caller goes on with whatever the value
// then holds.
Json::Value read(const std::string& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(StatisticsParserTest, StateNames) {
  StatisticsParser parser;
  // A code with a name gives that name, as 12 gives COMPLETED; 13 and -1 have none and come back
  // as decimal text.
  const std::pair<int, const char*> cases[] = {{0, "IDLE"},     {9, "CANCELLING"}, {11, "CANCELLED"},
                                               {12, "COMPLETED"}, {13, "13"},       {-1, "-1"}};
  for (const auto& c : cases) EXPECT_EQ(parser.getStateName(c.first), c.second) << c.first;
}

TEST(StatisticsParserTest, WritesEveryMemberAsTextOnOneLine) {
  Plx::TransferStatistics s;
  s.transferId = "t1";
  s.direction = 1;
  s.state = 12;
  // The largest 64-bit value would lose digits as a double or turn negative as a signed number, so
  // it shows that the rate is written exactly.
  s.avgTransferSpeed = UINT64_MAX;
  s.transport = "UDP";
  s.targetAgent = "server.example";
  s.currentRetry = 2;
  s.filesToTransfer = 3;
  s.totalTime = 1500;
  s.hostName = "host";
  s.hostAddress = "10.0.0.1";
  s.exitCode = 7;
  s.files.push_back({"a/b.txt", "complete", 10, 10, "F", 1700000000});
  const std::string text = StatisticsParser().toJsonText(s);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Const matters here: looking up a missing member of a non-const Json::Value inserts it, which
  // would change the count of 19 checked below.
  const Json::Value json = read(text);
  EXPECT_EQ(json["status"].asString(), "COMPLETED");
  EXPECT_EQ(json["direction"].asString(), "DOWNLOAD");
  EXPECT_EQ(json["transferRate"].asString(), "18446744073709551615");
  EXPECT_EQ(json["protocol"].asString(), "cvwan");
  EXPECT_EQ(json["server"].asString(), "server.example");
  EXPECT_EQ(json["restarts"].asString(), "2");
  EXPECT_EQ(json["duration"].asString(), "1500");
  EXPECT_EQ(json["hostIP"].asString(), "10.0.0.1");
  EXPECT_EQ(json["version"].asString(), "1.1");
  EXPECT_EQ(json["exitCode"].asString(), "7");
  EXPECT_EQ(json["fileInError"].asString(), "0");
  EXPECT_EQ(json.size(), 19u);
  for (const auto& name : json.getMemberNames()) {
    if (name != "files") {
      EXPECT_TRUE(json[name].isString()) << name;
    }
  }
  ASSERT_EQ(json["files"].size(), 1u);
  EXPECT_EQ(json["files"][0]["modifyTime"].asString(), "1700000000");
  EXPECT_EQ(json["files"][0]["type"].asString(), "F");
  // Members in ascending name order.
  EXPECT_LT(text.find("\"direction\""), text.find("\"duration\""));
  EXPECT_LT(text.find("\"totalBytesTransferred\""), text.find("\"transferId\""));
}

TEST(StatisticsParserTest, MappingsAndAbsentFiles) {
  StatisticsParser parser;
  Plx::TransferStatistics s;
  EXPECT_FALSE(parser.parseFiles(s));
  // isNull holds for a missing member as well as for a null one; the isMember check on the parsed
  // document tells the two apart.
  EXPECT_TRUE(read(parser.toJsonText(s))["files"].isNull());
  EXPECT_FALSE(parser.parse(s)->isMember("files"));
  const std::pair<const char*, const char*> protocols[] = {{"UDP", "cvwan"}, {"TCP", "cvtcp"}, {"HTTP", "http"},
                                                           {"udp", ""},      {"", ""}};
  for (const auto& p : protocols) {
    s.transport = p.first;
    EXPECT_EQ((*parser.parse(s))["protocol"].asString(), p.second) << p.first;
  }
  // Of the values tried, 1 alone means DOWNLOAD.
  for (int direction : {0, 2, -1}) {
    s.direction = direction;
    EXPECT_EQ((*parser.parse(s))["direction"].asString(), "UPLOAD") << direction;
  }
}

}  // namespace
