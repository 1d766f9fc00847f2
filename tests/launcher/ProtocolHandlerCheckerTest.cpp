/*
 * Checks how the protocol handler checker repairs, creates and removes a registration, and which
 * events and log lines come of it. Checkers and registrations are made afresh for nearly every
 * step, so what one step leaves for the next is the registry file in the test's temporary folder.
 * The recording reporter and the line capture live as long as the fixture and gather from all its
 * checkers, so a test clears the reporter before a step whose events it judges alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/WinProtocolHandlerRegistration.h"
#include "launcher/ProtocolHandlerChecker.h"
#include "tests/support/LineCapture.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/TempFolder.h"

namespace {

const char kVersion[] = "9.8.7";
// The command for /opt/app, the default folder of registration(); the two must change together.
const std::string kExpected = "\"/opt/app/TessarinApp.exe\" %1";

// The checker with a version of its own, so that the events show where their label comes from.
class VersionedChecker : public ProtocolHandlerChecker {
 public:
  using ProtocolHandlerChecker::ProtocolHandlerChecker;
  std::string getCurrentVersion() override { return kVersion; }
};

// The label is "9.8.7" alone, or "9.8.7 Protocol handler error: ..." with an error. The inner
// parentheses make a std::string first; without them two character pointers would be added, which
// does not compile.
RecordedEvent event(const std::string& action, const std::string& error = "") {
  return RecordedEvent::event("TessarinAppInstall", action, error.empty() ? kVersion : kVersion + (" " + error));
}

class ProtocolHandlerCheckerTest : public ::testing::Test {
 protected:
  ProtocolHandlerCheckerTest() {
    ::setenv("TESSARIN_REGISTRY_FILE", folder_.file("registry.json").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder_.file("config").c_str(), 1);
    logger::get_logger("ProtocolHandlerChecker")->set_level(logger::debug);
  }
  // A new object over the same file each time, so a check after the checker's work asks an object
  // the checker never held.
  std::shared_ptr<WinProtocolHandlerRegistration> registration(const char* appFolder = "/opt/app") {
    return std::make_shared<WinProtocolHandlerRegistration>(WinProtocolHandlerRegistration::kScheme,
                                                            fileops::FilePath(appFolder),
                                                            platform::RegistryStore(folder_.file("registry.json")));
  }
  // Without an argument the checker works on the /opt/app registration.
  VersionedChecker checker(std::shared_ptr<WinProtocolHandlerRegistration> on = nullptr) {
    return VersionedChecker(reporter_, on ? on : registration());
  }

  TempFolder folder_;
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  LineCapture lines_;
};

TEST_F(ProtocolHandlerCheckerTest, VerifyRepairsWhatIsWrongAndReportsIt) {
  struct Case {
    const char* name;
    const char* createdFor;  // the registration made first, nullptr for none
    std::vector<RecordedEvent> events;
    std::string line;
  };
  // Events are compared in order: the finding, then the creation that answers it. "/opt/App"
  // differs from the expected folder by one capital, so a comparison that ignored case would fail
  // that row.
  const Case cases[] = {
      {"missing", nullptr, {event("protocol-handler-missing"), event("protocol-handler-create")},
       "Protocol handler is missing. Recreating: " + kExpected},
      {"one letter's case differs", "/opt/App",
       {event("protocol-handler-invalid-path"), event("protocol-handler-create")},
       "Protocol handler path is invalid: \"/opt/App/TessarinApp.exe\" %1. Recreating: " + kExpected},
      {"another program's", "/usr/bin",
       {event("protocol-handler-invalid-path"), event("protocol-handler-create")},
       "Protocol handler path is invalid: \"/usr/bin/TessarinApp.exe\" %1. Recreating: " + kExpected},
      {"valid", "/opt/app", {}, "Protocol handler is valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_.file("registry.json"));
    // Made directly, not through a checker; the clears below drop whatever this setup reported or
    // logged.
    if (c.createdFor) registration(c.createdFor)->create();
    reporter_->clear();
    lines_.clear();
    checker().verify();
    EXPECT_EQ(reporter_->events(), c.events);
    EXPECT_TRUE(lines_.hasLineEndingWith(c.line));
    EXPECT_TRUE(registration()->isValid());
  }
}

TEST_F(ProtocolHandlerCheckerTest, AStoreThatCannotBeReadIsReportedAndNotOverwritten) {
  const std::string garbage = "not a registry";
  folder_.write("registry.json", garbage);
  checker().verify();
  const std::string error = "Protocol handler error: retrieving user key. Windows error (74) Bad message";
  EXPECT_EQ(reporter_->events(), std::vector<RecordedEvent>{event("protocol-handler-detect-error", error)});
  EXPECT_TRUE(lines_.hasLineEndingWith("Error detecting protocol handler: " + error));
  EXPECT_FALSE(lines_.hasLineContaining("Creating protocol handler"));
  EXPECT_EQ(folder_.read("registry.json"), garbage);

  // The same unreadable file again: a failed removal is logged but, unlike the failed detection
  // above, sends no event.
  reporter_->clear();
  checker().remove();
  EXPECT_TRUE(lines_.hasLineEndingWith("Failed to remove protocol handler: " + error));
  EXPECT_TRUE(reporter_->events().empty());
}

TEST_F(ProtocolHandlerCheckerTest, AFailedCreationFollowsTheFinding) {
  platform::RegistryStore store(folder_.file("registry.json"));
  // Only writing a value fails, with 13; reading still works, so verify() gets as far as finding
  // the handler missing before the creation fails.
  store.injectFailures([](const platform::RegistryCall& call) {
    return call.operation == platform::RegistryOperation::setValue ? 13L : 0L;
  });
  auto failing = std::make_shared<WinProtocolHandlerRegistration>(WinProtocolHandlerRegistration::kScheme,
                                                             fileops::FilePath("/opt/app"), store);
  checker(failing).verify();
  const std::string error = "Protocol handler error: setting value . Windows error (13) Permission denied";
  EXPECT_EQ(reporter_->events(),
            (std::vector<RecordedEvent>{event("protocol-handler-missing"), event("protocol-handler-create-error", error)}));
  EXPECT_TRUE(lines_.hasLineEndingWith("Failed to create protocol handler: " + error));
}

TEST_F(ProtocolHandlerCheckerTest, CreateAndRemove) {
  checker().create();
  EXPECT_EQ(reporter_->events(), std::vector<RecordedEvent>{event("protocol-handler-create")});
  EXPECT_TRUE(registration()->isValid());
  // Drops the creation event, so the empty list below speaks for the two removals alone.
  reporter_->clear();
  checker().remove();
  checker().remove();  // nothing left: no error either
  EXPECT_FALSE(registration()->exists());
  EXPECT_TRUE(reporter_->events().empty());
  EXPECT_FALSE(lines_.hasLineContaining("Failed to remove"));
}

}  // namespace
