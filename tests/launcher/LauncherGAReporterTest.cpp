/*
 * Sends install events through LauncherGAReporter to a local HTTP sink and checks the JSON that
 * arrives and the route it took: direct, through a proxy, or direct after a refused proxy setting.
 * The proxy comes from a FixedProxyDetector, which also counts how often it was asked. Each test
 * waits until the sink holds its events, then calls cancelAll, and only then examines them.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "http/InstallStatusCode.h"
#include "launcher/LauncherGAReporter.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/LineCapture.h"

namespace {

// The version here is the application's own, 1.0.0 in the test below, and not the version an event
// reports as its label, such as 1.2.3.
Json::Value dimensions(const std::string& version) {
  Json::Value map(Json::objectValue);
  for (const char* key : {"cd1", "cd2", "cd3", "cd4"}) map[key] = "TessarinApp";
  map["cd5"] = version;
  return map;
}

// The events by "ea" + " " + "el".
std::map<std::string, Json::Value> byActionAndLabel(const std::vector<Json::Value>& events) {
  // Makes the checks independent of the order of arrival. Two events with the same key would fall
  // into one entry, which the caller notices by comparing the size with the number sent.
  std::map<std::string, Json::Value> found;
  for (const Json::Value& event : events) found[event["ea"].asString() + " " + event["el"].asString()] = event;
  return found;
}

TEST(LauncherGAReporter, InstallEventsInBothFormsAtTheCollector) {
  AnalyticsSink sink;
  auto detector = std::make_shared<FixedProxyDetector>();
  LauncherGAReporter reporter(sink.url(), detector);
  EXPECT_EQ(detector->detections, 1);

  // Code 12 lies just past the last named one and shows that such a code is still sent, as
  // "Unknown".
  const std::map<int, const char*> names = {
      {0, "update-start"},     {1, "update-fail"},         {2, "update-cancel"},
      {3, "update-success"},   {4, "install-start"},       {5, "install-fail"},
      {6, "install-cancel"},   {7, "install-success"},     {8, "uninstall-success"},
      {9, "update-downloaded-automatic"},                  {10, "update-downloaded-menu-click"},
      {11, "download-update-external-trigger"},            {12, "Unknown"},
  };
  for (const auto& [code, name] : names) reportInstallStatus(reporter, code, "1.2.3", false);
  // The Windows Installer form: "-msi" appended, an empty version sent as "none", never a value.
  reportInstallStatus(reporter, 7, "", true);
  reportInstallStatus(reporter, 3, "1.2.3", true);
  reportInstallStatus(reporter, 12, "1.2.3", true);
  // 13 plain events and 3 of the "-msi" form make 16.
  const std::size_t sent = names.size() + 3;
  ASSERT_TRUE(sink.waitForEvents(sent));
  reporter.cancelAll();

  const auto events = byActionAndLabel(sink.events());
  ASSERT_EQ(events.size(), sent);
  std::vector<std::string> expected;
  for (const auto& [code, name] : names) expected.push_back(std::string(name) + " 1.2.3");
  expected.insert(expected.end(), {"install-success-msi none", "update-success-msi 1.2.3", "Unknown-msi 1.2.3"});
  for (const std::string& key : expected) {
    ASSERT_EQ(events.count(key), 1u) << key;
    const Json::Value& event = events.at(key);
    EXPECT_EQ(event["ec"], "TessarinAppInstall") << key;
    EXPECT_FALSE(event.isMember("ev")) << key;
    EXPECT_EQ(event["cdMap"], dimensions("1.0.0")) << key;
  }
  for (const std::string& line : sink.requestLines()) EXPECT_EQ(line, "POST /analytics HTTP/1.1");
}

// The launcher runs no proxy service: the proxy found for the analytics address at the start carries
// every event, with no detection and no lookup per event.
TEST(LauncherGAReporter, TheProxyFoundAtTheStartCarriesEveryEvent) {
  LineCapture lines;
  // At trace level a line about a failed send would be captured whatever its level, so its absence
  // at the end means something.
  logger::get_logger("LauncherGAReporter")->set_level(logger::trace);
  AnalyticsSink proxy;
  // Events sent directly to this address would not reach the sink, so their arrival there shows
  // that they went through the proxy.
  const std::string unreachable = "http://127.0.0.1:9/analytics";
  auto detector = std::make_shared<FixedProxyDetector>(proxy.server().url(""));
  LauncherGAReporter reporter(unreachable, detector);
  reportInstallStatus(reporter, 7, "1.2.3", false);
  reportInstallStatus(reporter, 8, "1.2.3", false);
  ASSERT_TRUE(proxy.waitForEvents(2));
  reporter.cancelAll();
  EXPECT_EQ(detector->detections, 1);
  // A proxy gets the full URL in the request line, whereas the collector itself, as in the test
  // above, gets only the path.
  for (const std::string& line : proxy.requestLines()) EXPECT_EQ(line, "POST " + unreachable + " HTTP/1.1");
  EXPECT_FALSE(lines.hasLineContaining("failed to send"));
}

TEST(LauncherGAReporter, AnUnusableProxySettingLeavesTheEventsDirect) {
  LineCapture lines;
  logger::get_logger("LauncherGAReporter")->set_level(logger::warning);
  AnalyticsSink sink;
  // The setting is refused while the reporter is being built, so the capture must already exist
  // and the warning is checked before any event is sent.
  LauncherGAReporter reporter(sink.url(), std::make_shared<FixedProxyDetector>("http://[::1]:8080"));
  EXPECT_TRUE(lines.hasLineContaining("Cannot use a proxy for analytics: invalid proxy setting"));
  reportInstallStatus(reporter, 7, "1.2.3", false);
  ASSERT_TRUE(sink.waitForEvents(1));
  reporter.cancelAll();
  EXPECT_EQ(sink.events()[0]["ea"], "install-success");
}

}  // namespace
