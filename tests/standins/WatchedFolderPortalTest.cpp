// The watched-folder portal answers from what it was asked: the package of the files named, the ids it
// gave and no others, a completion that lists those ids, and an offered file given once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "tests/standin_services/WatchedFolderPortal.h"

namespace {

// The upload and the download test both read a transferConfig's file list under this key, as one
// string with a path per line.
const std::string kFiles = "com.tessarin.interactivetransfer.engine.files";
// Ends in a slash so that tests append "package" or "share/download" directly. The portal name in
// it has to match "portal" in the fixture's configuration.
const std::string kPortal = "/REST/v4.0/portal/acme/";

// EXPECT_TRUE does not end the test: text that fails to parse is reported and the lookups that
// follow still run on whatever value is left.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonValueHelper::parseText(text, value, false)) << text;
  return value;
}

// GoogleTest builds a new fixture, and so a new portal, for each test. That is why every test can
// count on its first package being pkg-1, whatever ran before.
class WatchedFolderPortalTest : public ::testing::Test {
 protected:
  // The expected values come from here: an upload to /In must answer with destination "/up", and a
  // poll of /Out with the two offered files.
  WatchedFolderPortalTest()
      : portal(parsed(R"({"email": "u@portal.test", "portal": "acme",
          "transfer": {"url": "cvtcp://localhost:1", "user": "t", "password": "pw", "ca": "PEM"},
          "subscriptions": {
            "ad-up": {"direction": "UPLOAD", "folder": "/w", "portalFolder": "/In", "destination": "/up"},
            "ad-down": {"direction": "DOWNLOAD", "folder": "/d", "portalFolder": "/Out", "frequency": 2,
                        "offer": ["offered/a.bin", "offered/b.bin"]}}})")) {}

  // Builds the exchange in memory and calls the portal directly, so no connection is opened here.
  // The default host suits the portal paths; session and configuration requests pass the api host
  // instead.
  WatchedFolderPortal::Reply ask(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::string& host = "acme.portal.test") {
    PortalStandIn::Exchange exchange;
    exchange.host = host;
    exchange.method = method;
    exchange.target = target;
    exchange.body = body;
    return portal.answer(exchange);
  }
  // `files` is pasted into the body as raw JSON, so it must be a whole array. The status check is
  // an EXPECT because ASSERT macros need a function returning void.
  Json::Value upload(const std::string& files) {
    const auto reply = ask("POST", kPortal + "package", R"({"portalFolder": "/In", "files": )" + files + "}");
    EXPECT_EQ(reply.answer.status, 200) << reply.verdict;
    return parsed(reply.answer.body);
  }

  WatchedFolderPortal portal;
};

TEST_F(WatchedFolderPortalTest, APackageHoldsTheFilesNamedWithAnIdEach) {
  // Ids are built from the package id and the file's position counted from 1, so the first file of
  // pkg-1 is pkg-1-f1. The space in the second name shows that only the line break separates
  // paths.
  const Json::Value answer = upload(R"([{"fileName": "/w/x.bin"}, {"fileName": "/w/y z.bin"}])");
  EXPECT_EQ(answer["packageId"], "pkg-1");
  ASSERT_EQ(answer["files"].size(), 2u);
  EXPECT_EQ(answer["files"][0]["fileId"], "pkg-1-f1");
  EXPECT_EQ(answer["files"][1]["fileName"], "/w/y z.bin");
  const Json::Value& engine = answer["transferConfig"];
  EXPECT_EQ(engine[kFiles], "/w/x.bin\n/w/y z.bin") << "one path per line, as named";
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.mode"], "SEND");
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.destination_dir"], "/up");
  EXPECT_EQ(upload(R"([{"fileName": "/w/x.bin"}])")["packageId"], "pkg-2") << "a second delivery is a package of its own";
}

TEST_F(WatchedFolderPortalTest, OnlyTheIdsItGaveAreKnown) {
  // Called for its effect alone: it makes pkg-1 and pkg-1-f1 the known ids that the rows below are
  // measured against.
  upload(R"([{"fileName": "/w/x.bin"}])");
  const auto transfer = ask("POST", kPortal + "package/pkg-1/transfer?downloadId=&skipQueueCheck=false", "{}");
  ASSERT_EQ(transfer.answer.status, 200);
  EXPECT_EQ(parsed(transfer.answer.body)["transferId"], "pkg-1-t1");
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    const char* verdict;
  };
  const std::string t = kPortal + "package/pkg-1/transfer/pkg-1-t1";
  // The rows run in order against one portal, so their order matters. Both refused completions
  // come before the accepted one, which shows that a refusal leaves the transfer open to be
  // completed.
  const std::vector<Case> cases = {
      {"PUT", t + "/file/pkg-1-f1", "{}", 200, "ok"},
      {"PUT", t + "/file/", "{}", 404, "empty file id"},
      {"PUT", t + "/file/pkg-1-f2", "{}", 404, "unknown file id"},
      {"PUT", kPortal + "package/pkg-1/transfer/", "{}", 404, "empty transfer id"},
      {"PUT", kPortal + "package/pkg-1/transfer/pkg-9-t1", "{}", 404, "unknown transfer id"},
      {"POST", kPortal + "package//transfer?downloadId=", "{}", 404, "empty package id"},
      {"POST", kPortal + "package/pkg-7/transfer?downloadId=", "{}", 404, "unknown package id"},
      {"POST", t + "/stat", "{}", 200, "ok"},
      {"POST", kPortal + "package/pkg-7/transfer/pkg-1-t1/stat", "{}", 404, "unknown package id"},
      {"PUT", t, R"({"status": "IN PROGRESS"})", 200, "ok"},
      {"PUT", t, R"({"status": "COMPLETED", "completedFileIds": [""]})", 400,
       "completion does not list the package's file ids"},
      {"PUT", t, R"({"status": "COMPLETED"})", 400, "completion does not list the package's file ids"},
      {"PUT", t, R"({"status": "COMPLETED", "completedFileIds": ["pkg-1-f1"]})", 200, "ok"},
      {"POST", kPortal + "package", R"({"portalFolder": "/In", "files": []})", 400, "no file named"},
      {"POST", kPortal + "package", R"({"portalFolder": "/In", "files": [{"fileName": ""}]})", 400, "an empty file name"},
      {"POST", kPortal + "package", R"({"portalFolder": "/Elsewhere", "files": [{"fileName": "/w/x"}]})", 404,
       "no upload subscription of that portal folder"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the messages name the row that
  // failed.
  for (const Case& c : cases) {
    const auto reply = ask(c.method, c.target, c.body);
    // A refusal still counts as handled: a 404 here is the portal's own answer, unlike a request
    // it leaves to others.
    EXPECT_TRUE(reply.handled) << c.target;
    EXPECT_EQ(reply.answer.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(reply.verdict, c.verdict) << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(WatchedFolderPortalTest, TheSessionAndTheSubscriptionsConfigurations) {
  const auto refresh = ask("GET", "/REST/v4.0/session/refresh", "", "api.portal.test");
  EXPECT_EQ(parsed(refresh.answer.body)["emailAddress"], "u@portal.test");
  const auto down = ask("GET", "/REST/v4.0/app/config/ad-down", "", "api.portal.test");
  const Json::Value config = parsed(down.answer.body);
  EXPECT_EQ(config["transferDirection"], "DOWNLOAD");
  EXPECT_EQ(config["folder"], "/d");
  EXPECT_EQ(config["transferFrequency"], 2);
  EXPECT_EQ(ask("GET", "/REST/v4.0/app/config/ad-other", "", "api.portal.test").answer.status, 404);
  EXPECT_FALSE(ask("GET", "/REST/v4.0/portal/acme/package", "", "other.portal.test").handled)
      << "another host is the script's";
}

TEST_F(WatchedFolderPortalTest, AnOfferedFileIsGivenUntilADeliveryCompletes) {
  // Each call is a new request that may hand out files and so change the portal's state; replies
  // needed more than once are therefore stored.
  const auto poll = [this] { return ask("POST", kPortal + "share/download", R"({"portalFolder": "/Out"})"); };
  const auto first = poll();
  ASSERT_EQ(first.answer.status, 200) << first.verdict;
  Json::Value answer = parsed(first.answer.body);
  EXPECT_EQ(answer["transferConfig"][kFiles], "offered/a.bin\noffered/b.bin");
  EXPECT_EQ(answer["transferConfig"]["com.tessarin.interactivetransfer.engine.mode"], "RECEIVE");
  EXPECT_EQ(poll().verdict, "nothing left to download") << "given and not yet ended";
  const std::string transfer = kPortal + "package/pkg-1/transfer";
  // Opens transfer pkg-1-t1, which the ERROR report below has to name.
  ask("POST", transfer + "?downloadId=", "{}");
  EXPECT_EQ(ask("PUT", transfer + "/pkg-1-t1", R"({"status": "ERROR"})").answer.status, 200);
  const auto again = poll();
  ASSERT_EQ(again.answer.status, 200) << "a failed delivery gives its files again";
  // The poll that found nothing used up no number: pkg-1 came from the first poll, pkg-2 comes
  // from this one.
  EXPECT_EQ(parsed(again.answer.body)["packageId"], "pkg-2");
  ask("POST", kPortal + "package/pkg-2/transfer?downloadId=", "{}");
  // Both files were given again, so the completion lists both ids, and they carry the new
  // package's prefix.
  EXPECT_EQ(ask("PUT", kPortal + "package/pkg-2/transfer/pkg-2-t1",
                R"({"status": "COMPLETED", "completedFileIds": ["pkg-2-f1", "pkg-2-f2"]})").answer.status, 200);
  EXPECT_EQ(poll().answer.status, 404) << "a completed delivery is never offered again";
}

}  // namespace
