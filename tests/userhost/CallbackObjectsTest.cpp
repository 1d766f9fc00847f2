// The stand-in host's callback objects in a running user process: the answers it gives from its script
// (or, without one, cancelling every prompt) through the library's own notifier, the page's dialog
// requests, and the session and system-status events of a transfer-client stand-in on the local link.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/AppEnvironment.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TestCertificate.h"
#include "tests/userhost/HostProcess.h"

using userhost_test::HostExtras;
using userhost_test::HostProcess;

namespace {

// The journal's callback lines of `call`.
std::vector<Json::Value> callbacks(const HostProcess& host, const std::string& call) {
  std::vector<Json::Value> found;
  for (const Json::Value& line : host.journal())
    if (line["event"] == "callback" && line["call"] == call) found.push_back(line);
  return found;
}

// A line of `call` whose member `key` is `value`, once the host has journalled it.
Json::Value waitFor(const HostProcess& host, const std::string& call, const char* key, const Json::Value& value) {
  Json::Value match;
  pollUntil([&] {
    for (const Json::Value& line : callbacks(host, call))
      if (line[key] == value) match = line;
    return !match.isNull();
  });
  return match;
}

struct Answers {
  const char* name;
  const char* script;  // nullptr: no host script
  const char* install;
  const char* injection;
  int dialogResult;
};

}  // namespace

TEST(UserHostCallbacks, PromptsAndDialogsAnsweredFromTheScript) {
  const Answers cases[] = {
      {"no script", nullptr, "cancel", "no", 2},
      {"a script", R"({"dialogs": true, "injection": "yes", "install": "yes"})", "yes", "yes", 1},
  };
  for (const Answers& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder scripts;
    HostExtras extras;
    extras.environment.push_back("TESSARIN_FILE_DIALOG_SCRIPT=" +
                                 scripts.write("dialogs.json", R"({"showings": [{"steps": [
                                     {"select": ["/data/a.txt", "/data/b b.txt"]}, {"end": "ok"}]}]})"));
    if (c.script) extras.environment.push_back("TESSARIN_USER_HOST_SCRIPT=" + scripts.write("host.json", c.script));
    HostProcess host({}, "", extras);

    // A request the user interface serves, sent through the host's own notifier facade: its answer.
    const Json::Value install = host.call("sendRequest", "type", 22);
    ASSERT_TRUE(install["value"].isString()) << install;
    const Json::Value answered = waitFor(host, "handleUserCommandResponse", "id", install["value"]);
    EXPECT_EQ(answered["values"]["installdialogresult"], c.install);
    const Json::Value warning = host.call("sendRequest", "type", 2);
    EXPECT_EQ(waitFor(host, "handleUserCommandResponse", "id", warning["value"])["values"]["dialogresult"], c.injection);

    // A page's file request as the adapter hands it over: the dialog, the reply, the choice published.
    host.call("watch", "type", 5);
    Json::Value request(Json::objectValue);
    request["call"] = "pageRequest";
    request["context"] = "fileselect";
    request["originator"] = "page-7";
    request["session"] = "s-7";
    request["type"] = "request";
    host.send(request);
    const Json::Value dialog = waitFor(host, "dialog", "type", 1);
    EXPECT_EQ(dialog["result"], c.dialogResult);
    if (c.dialogResult == 1) {
      const Json::Value chosen = waitFor(host, "handleUserCommandRequest", "type", 5);
      EXPECT_EQ(chosen["values"]["filelist"], "[\"/data/a.txt\",\"/data/b b.txt\"]\n");
      EXPECT_EQ(chosen["values"]["originator"], "page-7");
    } else {
      EXPECT_FALSE(dialog.isMember("published"));
    }
    EXPECT_EQ(host.call("quit")["event"], "answer");
    EXPECT_EQ(host.wait(), 0);
    for (const Json::Value& line : host.journal()) {
      if (line["event"] == "callback") {
        EXPECT_EQ(line["reports"].size(), 0u) << line;
      }
    }
  }
}

// The dialog script is a test seam: the tests' library takes the page's file choice from it, the library
// a build ships never reads it (with no display, its dialog cannot be made at all), and
// nothing is published as the user's choice.
TEST(UserHostCallbacks, TheShippedLibraryTakesNoChoiceFromTheDialogScript) {
  struct Case {
    const char* name;
    std::string library;
    bool answered;
  };
  for (const Case& c : {Case{"the tests' library", TESSARIN_USERLIB, true},
                        Case{"the shipped library", TESSARIN_SHIPPED_USERLIB, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder scripts;
    HostExtras extras;
    extras.library = c.library;
    extras.environment = {"TESSARIN_FILE_DIALOG_SCRIPT=" +
                              scripts.write("dialogs.json", R"({"showings": [{"steps": [
                                  {"select": ["/data/a.txt"]}, {"end": "ok"}]}]})"),
                          "TESSARIN_USER_HOST_SCRIPT=" + scripts.write("host.json", R"({"dialogs": true})"),
                          "DISPLAY=", "WAYLAND_DISPLAY="};
    HostProcess host({}, "", extras);
    host.call("watch", "type", 5);
    Json::Value request(Json::objectValue);
    request["call"] = "pageRequest";
    request["context"] = "fileselect";
    request["originator"] = "page-7";
    request["session"] = "s-7";
    request["type"] = "request";
    host.send(request);
    const Json::Value dialog = waitFor(host, "dialog", "type", 1);
    EXPECT_EQ(dialog["result"] == 1, c.answered) << dialog;
    EXPECT_EQ(dialog.isMember("published"), c.answered) << dialog;
    EXPECT_EQ(dialog["filelist"] == "[\"/data/a.txt\"]\n", c.answered) << dialog;
    EXPECT_EQ(host.call("quit")["event"], "answer");
    EXPECT_EQ(host.wait(), 0);
  }
}

TEST(UserHostCallbacks, SessionAndStatusEventsOfTheLocalLink) {
  link_test::useTestInstallationKeys();
  static const TestCertificate certificate = makeTestCertificate("TessarinClient");
  LinkTestServer client({certificate.certificatePem, certificate.keyPem, certificate.certificatePem}, 0,
                        [](const std::string& text) -> std::string {
                          if (text.find("\"begin_session\"") == std::string::npos) return "";
                          return "{\"type\":\"session_event\",\"state\":\"begun\",\"_sid\":\"sid-host\"}\n";
                        });
  ASSERT_TRUE(client.waitListening());
  HostExtras extras;
  extras.apiPort = client.listenPort();
  extras.prepare = [](const std::string& folder) {
    const auto environment = AppEnvironment::create(fileops::FilePath(folder));
    std::filesystem::create_directories(environment->getCertFile().getParentPath());
    link_test::writeSealed(environment->getCertFile(), certificate.certificatePem);
    link_test::writeSealed(environment->getKeyFile(), certificate.keyPem);
  };
  HostProcess host({}, "", extras);

  const Json::Value begun = waitFor(host, "handleSessionEvent", "sessionId", "sid-host");
  EXPECT_EQ(begun["state"], 0) << "the state and id are read inside the callback";
  client.sendAll("{\"type\":\"system_status\",\"status\":\"paused\"}\n");
  EXPECT_FALSE(waitFor(host, "handleSystemStatusEvent", "status", "paused").isNull());
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}
