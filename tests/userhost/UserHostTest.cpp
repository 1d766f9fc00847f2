// The user library driven as the desktop user interface drives it: the stand-in host TessarinUser.exe
// in an application folder of its own, the library beside it, every call through the exported
// functions.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/userhost/HostProcess.h"

using userhost_test::HostExtras;
using userhost_test::HostProcess;

namespace {

// The reports an answer carries, as "<kind>: <message>" (or "<kind>, <parameter>" without a message).
std::vector<std::string> reportsOf(const Json::Value& answer) {
  std::vector<std::string> reports;
  for (const Json::Value& report : answer["reports"]) {
    std::string text = report["kind"].asString();
    if (report["message"].isString()) text += ": " + report["message"].asString();
    if (report["parameter"].isString()) text += ", " + report["parameter"].asString();
    reports.push_back(text);
  }
  return reports;
}

using Reports = std::vector<std::string>;
const Reports kNone;
const Reports kNoMapKey = {"Application: invalid map<K, T> key"};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// The order of the user interface, one step at a time, and what each export reports on the way.
TEST(UserHost, TheLibraryThroughItsExportsFromLoadToUnload) {
  HostProcess host({"--manual"}, "\"log-level\": \"TRACE\"");

  // Before registerAll and before any controller.
  EXPECT_EQ(host.call("stateToString", "state", 12)["value"], "FINAL");
  for (const int state : {13, -1}) EXPECT_EQ(host.call("stateToString", "state", state)["value"], "<UNKNOWN>");

  // The early entries: their configuration has read no file yet.
  EXPECT_EQ(host.call("registerAll")["reports"].size(), 0u);
  Json::Value debug = host.call("isDebugModeEnabled");
  EXPECT_EQ(debug["value"], false);
  EXPECT_EQ(reportsOf(debug), kNone);

  // The log, at the start-up level info.
  EXPECT_EQ(reportsOf(host.call("startLog")), kNone);
  EXPECT_EQ(reportsOf(host.call("logDebug", "text", "not at info")), kNone);
  Json::Value nullText(Json::objectValue);
  nullText["call"] = "logDebug";
  nullText["text"] = Json::Value();
  EXPECT_EQ(reportsOf(host.send(nullText)), Reports({"ArgumentNull: null string"}));
  EXPECT_EQ(reportsOf(host.call("logError", "text", "an error line")), kNone);
  EXPECT_EQ(host.call("getLogPath")["value"], host.folder() + "/Logs");  // "tëst" as the same bytes

  // The controller, before its initialize.
  Json::Value unnamed(Json::objectValue);
  unnamed["call"] = "newController";
  unnamed["name"] = Json::Value();
  const Json::Value refused = host.send(unnamed);
  EXPECT_EQ(refused["value"], false);
  EXPECT_EQ(reportsOf(refused), Reports({"ArgumentNull: null wstring"}));
  ASSERT_EQ(host.call("newController")["value"], true);
  EXPECT_EQ(reportsOf(host.call("removeApiEventHandler")), kNoMapKey);
  EXPECT_EQ(reportsOf(host.call("setSessionEventHandler")), kNone);  // a null handler: nothing at all
  EXPECT_EQ(host.call("start")["value"], 0);                          // never initialized: skipped
  EXPECT_EQ(host.call("getState")["value"], 0);

  // The by-pass before initialize counts (a test build); after it, it changes nothing.
  EXPECT_EQ(reportsOf(host.call("setByPassInjection", "value", true)), kNone);
  EXPECT_EQ(reportsOf(host.call("initCurrentAppBasePath")), kNone);
  EXPECT_EQ(host.call("initialize")["value"], 0);
  EXPECT_EQ(host.call("getState")["value"], 4);
  host.call("setByPassInjection", "value", true);
  debug = host.call("isDebugModeEnabled");
  EXPECT_EQ(debug["value"], true);  // the controller's configuration: "TRACE"
  EXPECT_EQ(reportsOf(debug), kNone);

  EXPECT_EQ(host.call("start")["value"], 0);
  EXPECT_EQ(host.call("getState")["value"], 6);
  for (const char* phase : {"stop", "cleanup"}) EXPECT_EQ(host.call(phase)["value"], 0) << phase;
  for (const char* remove : {"removeSessionEventHandler", "removeSystemStatusEventHandler", "removeApiEventHandler"})
    EXPECT_EQ(reportsOf(host.call(remove)), kNone) << remove;
  EXPECT_EQ(host.call("finalize")["value"], 0);
  EXPECT_EQ(host.call("getState")["value"], 0);

  // finalize emptied the container, the early entries included.
  debug = host.call("isDebugModeEnabled");
  EXPECT_EQ(debug["value"], false);
  EXPECT_EQ(reportsOf(debug), kNoMapKey);
  EXPECT_EQ(reportsOf(host.call("unregister")), kNone);
  EXPECT_EQ(reportsOf(host.call("isDebugModeEnabled")), kNoMapKey);
  EXPECT_EQ(reportsOf(host.call("deleteController")), kNone);
  EXPECT_EQ(host.call("quit")["event"], "answer");
  EXPECT_EQ(host.wait(), 0);

  const std::string log = host.logText();
  EXPECT_EQ(occurrences(log, "-ERROR] an error line\n"), 1u) << log;
  EXPECT_EQ(log.find("not at info"), std::string::npos);
  EXPECT_EQ(occurrences(log, "-INFO] Detected executable path: " + host.folder() + "\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "-INFO] Test mode skip file injection check\n"), 1u) << log;
}

// The user interface's whole start-up, then SIGTERM: the host ends in order and exits 0.
TEST(UserHost, StartsUpInOrderAndEndsInOrderOnSigterm) {
  HostProcess host({}, "\"log-level\": \"debug\"");
  EXPECT_EQ(host.call("getState")["value"], 6);
  const Json::Value debug = host.call("isDebugModeEnabled");
  EXPECT_EQ(debug["value"], false);
  EXPECT_EQ(reportsOf(debug), kNone);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);

  std::vector<std::string> steps;
  for (const Json::Value& line : host.journal()) {
    if (line["event"] == "ended") steps.push_back("ended");
    if (line["event"] != "step") continue;
    steps.push_back(line["call"].asString());
    EXPECT_EQ(line["reports"].size(), 0u) << line["call"].asString();
    if (line["value"].isInt()) {
      EXPECT_EQ(line["value"], 0) << line["call"].asString();
    }
  }
  EXPECT_EQ(steps, std::vector<std::string>({"registerAll", "startLog", "newController", "initCurrentAppBasePath",
                                             "initialize", "setHandlers", "start", "stop", "cleanup", "removeSessionEventHandler",
                                             "removeSystemStatusEventHandler", "removeApiEventHandler", "finalize",
                                             "deleteController", "unregister", "ended"}));
  // The journal, the Logs folder and the log file are the user's alone.
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(modeOf(host.journalFile()), 0600u);
  EXPECT_EQ(modeOf(host.folder() + "/Logs"), 0700u);
  EXPECT_EQ(modeOf(host.folder() + "/Logs/TessarinUser.log"), 0600u);
  const std::string log = host.logText();
  EXPECT_NE(log.find("-INFO] Tessarin App Stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Test mode skip file injection check"), std::string::npos);
}

// The library a build ships carries no test hook: the user interface's by-pass of the page's file check
// is refused with its warning, and the check stays on.
TEST(UserHost, TheShippedLibraryRefusesTheByPass) {
  HostExtras extras;
  extras.library = TESSARIN_SHIPPED_USERLIB;
  HostProcess host({"--bypass-injection"}, "", std::move(extras));
  EXPECT_EQ(host.call("getState")["value"], 6);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  const std::string log = host.logText();
  EXPECT_EQ(occurrences(log, "-WARN] The file injection check cannot be skipped in this build: the setting is ignored\n"),
            1u)
      << log;
  EXPECT_EQ(log.find("Test mode skip file injection check"), std::string::npos) << log;
}
