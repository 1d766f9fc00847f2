/*
 * Runs hand-written update documents through the parser of IUpdateChecker and checks the record,
 * the version decisions and the log lines that result. The ParseUpdateInfo tests build an
 * OfflineChecker with a fixed running version, call parseUpdateInfo and then read the getters,
 * which answer from the latest parse. Where log lines matter, the test first sets the level of the
 * "UpdateChecker" logger and creates a LineCapture, and only then parses. The last test calls
 * XmlHttpConfig directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/WinAppEnvironment.h"
#include "logging/Logger.h"
#include "tests/support/LineCapture.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "userlib/update/IUpdateChecker.h"
#include "userlib/update/XmlHttpConfig.h"

namespace {

// Compared with the end of a captured line, so the logger's own prefix does not matter, but the
// wording must match the checker's exactly.
constexpr const char* kExpiryWarning = "Failed to obtain or decode expiry days key from xml, using default value";

// A checker on a fixed application folder that reaches no configuration and no server.
class OfflineChecker : public IUpdateChecker {
 public:
  // The default 1.9.5 lies between the minimum 1.5 and the latest 2.0.1 of kDocument, so an update
  // is available and the minimum is met.
  explicit OfflineChecker(const std::string& running = "1.9.5")
      : IUpdateChecker(std::make_shared<FixedVersionChecker>(running)) {}
  // Throws so that a parse that asked for the configuration would fail its test instead of going
  // unnoticed; getHttpClient does the same for the server.
  IJsonConfig& getConfig() override { throw std::logic_error("no configuration here"); }
  IHttpClientAdapter& getHttpClient() override { throw std::logic_error("no server here"); }
  std::shared_ptr<AppEnvironment> getAppEnvironment() override {
    return std::make_shared<WinAppEnvironment>(fileops::FilePath("/opt/tessarin"));
  }
};

// Carries several edge cases at once: white space inside both versions, an escaped ampersand and
// outer line breaks in the notes, and a repeated "file" element. The debug line test depends on
// its values too.
const std::string kDocument =
    "<?xml version=\"1.0\"?>\n<app>\n"
    "  <version> 2. 0\n .1 </version>\n"
    "  <minimum-version>1.\t5</minimum-version>\n"
    "  <file>TessarinSetup-2.0.1.exe</file>\n"
    "  <location>releases/2.0</location>\n"
    "  <sha256>9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08</sha256>\n"
    "  <release-notes>\n  https://example.test/notes?a=1&amp;b=2 \n</release-notes>\n"
    "  <minimum-version-reason>Versions before 1.5 stop working.</minimum-version-reason>\n"
    "  <expiry-msg>Please update soon.</expiry-msg>\n"
    "  <expiry-days>45</expiry-days>\n"
    "  <file>second.exe</file>\n"
    "</app>\n";

}  // namespace

TEST(ParseUpdateInfo, ReadsEveryElementOfTheFile) {
  OfflineChecker checker;
  checker.parseUpdateInfo(kDocument);
  const UpdateInfo info = checker.getUpdateInfo();
  // White space inside the versions does not count; the other texts stay exactly as written.
  EXPECT_EQ(info.latestVersion, "2.0.1");
  EXPECT_EQ(info.minimumVersion, "1.5");
  // The first of two "file" elements counts.
  EXPECT_EQ(info.fileName, "TessarinSetup-2.0.1.exe");
  EXPECT_EQ(info.updateFilePath.getUtf8String(), "/opt/tessarin/Updates/TessarinSetup-2.0.1.exe");
  EXPECT_EQ(info.location, "releases/2.0");
  EXPECT_EQ(info.sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  // The escaped ampersand is not decoded and the outer white space stays, which gives the 43
  // characters the debug line reports.
  EXPECT_EQ(info.releaseNotes, "\n  https://example.test/notes?a=1&amp;b=2 \n");
  EXPECT_EQ(info.minimumVersionReason, "Versions before 1.5 stop working.");
  EXPECT_EQ(info.expiryMessage, "Please update soon.");
  EXPECT_EQ(info.expiryDays, 45);
  EXPECT_EQ(checker.getReleaseNotes(), info.releaseNotes);
  EXPECT_TRUE(checker.isUpdateAvailable());
  EXPECT_TRUE(checker.meetsMinimumVersion());

  // A new file replaces the whole record: what it lacks is empty again.
  checker.parseUpdateInfo("<version>2.1</version>");
  EXPECT_EQ(checker.getUpdateInfo().fileName, "");
  EXPECT_EQ(checker.getUpdateInfo().updateFilePath.getUtf8String(), "");
  EXPECT_EQ(checker.getReleaseNotes(), "");
  EXPECT_EQ(checker.getExpiryDays(), 30);
}

TEST(ParseUpdateInfo, TheDebugLineShowsTheFieldsReadOnOneLineNeverTheDocument) {
  logger::get_logger("UpdateChecker")->set_level(logger::debug);
  LineCapture lines;
  OfflineChecker checker;
  // The appended element adds 37 bytes: 25 up to "forged", one NUL and 11 for the closing tag. It
  // is the second "location", so it is not the one read, and its raw control characters could
  // reach the log only with the whole document.
  checker.parseUpdateInfo(kDocument + "<location>a\nERROR] forged" + std::string(1, '\0') + "</location>");
  EXPECT_EQ(lines.linesWithControlCharacters(), std::vector<std::string>{});
  EXPECT_TRUE(lines.hasLineContaining("update information (" + std::to_string(kDocument.size() + 37) +
                                      " bytes): version \"2.0.1\", minimum version \"1.5\", file "
                                      "\"TessarinSetup-2.0.1.exe\", location \"releases/2.0\", sha256 \"9f86d081"));
  EXPECT_TRUE(lines.hasLineContaining("release notes of 43 characters, expiry days 45"));
  EXPECT_FALSE(lines.hasLineContaining("Please update soon.")) << "the document itself is not logged";
  checker.parseUpdateInfo("<location>a\nb</location>");
  EXPECT_TRUE(lines.hasLineContaining("location \"a\\nb\""));
}

// Reading stops at the first character that is no digit: "45days" gives 45 without a warning. Text
// without a number, an absent element and -1 give the default 30 with the warning. So does
// 2147483648, one past the 32-bit maximum, while 2147483647 is kept.
TEST(ParseUpdateInfo, ExpiryDaysTable) {
  const struct {
    const char* element;
    std::int32_t days;
    bool warns;
  } cases[] = {
      {"<expiry-days>abc</expiry-days>", 30, true},
      {"<expiry-days>99999999999</expiry-days>", 30, true},
      {"<expiry-days>2147483648</expiry-days>", 30, true},
      {"<expiry-days>-1</expiry-days>", 30, true},
      {"", 30, true},
      {"<expiry-days></expiry-days>", 30, true},
      {"<expiry-days>45days</expiry-days>", 45, false},
      {"<expiry-days>0</expiry-days>", 0, false},
      {"<expiry-days> +7 </expiry-days>", 7, false},
      {"<expiry-days>2147483647</expiry-days>", 2147483647, false},
      {"<expiry-days>-2147483648</expiry-days>", -2147483647 - 1, false},
  };
  logger::get_logger("UpdateChecker")->set_level(logger::warning);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    LineCapture lines;
    OfflineChecker checker;
    checker.parseUpdateInfo(std::string("<version>2.0</version>") + c.element);
    EXPECT_EQ(checker.getExpiryDays(), c.days);
    EXPECT_EQ(lines.hasLineEndingWith(kExpiryWarning), c.warns);
  }
}

// In the fourth row the versions become 1.2.3 and 1.3 once their white space is gone. The running
// 1.2.0 is older than the first, so there is an update, and below the second, so the minimum is
// not met.
TEST(ParseUpdateInfo, VersionsAgainstTheRunningOne) {
  const struct {
    const char* document;
    const char* running;
    bool newer;
    bool meetsMinimum;
  } cases[] = {
      {"<version>2.0.0</version>", "1.9.5", true, true},
      {"<version>1.9.5</version>", "1.9.5", false, true},
      // Only three numbers count: 1.9.5.7 is 1.9.5.
      {"<version>1.9.5.7</version>", "1.9.5", false, true},
      {"<version>1. 2 .3</version><minimum-version> 1 .3\n</minimum-version>", "1.2.0", true, false},
      // No version: no update; no minimum: the minimum is met.
      {"<file>x.exe</file>", "1.0.0", false, true},
      // An opening tag without its closing one takes the rest of the document.
      {"<minimum-version>2.0</minimum-version><version>3.1\n", "3.0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    OfflineChecker checker(c.running);
    checker.parseUpdateInfo(c.document);
    EXPECT_EQ(checker.isUpdateAvailable(), c.newer);
    EXPECT_EQ(checker.meetsMinimumVersion(), c.meetsMinimum);
  }
  OfflineChecker checker;
  checker.parseUpdateInfo("<release-notes> https://n.test/x\n  ");
  EXPECT_EQ(checker.getReleaseNotes(), " https://n.test/x\n  ");
}

// The installer's name must stay inside "Updates" wherever the product runs: a name that is not a
// plain file name forms no path at all.
TEST(ParseUpdateInfo, OnlyPlainFileNamesGiveAnInstallerPath) {
  // The last entry passes its length, 6, because a string made from the literal alone would end at
  // the NUL and hold just "e".
  const std::string refused[] = {"",        "../e.exe", "a/b.exe", "a\\b.exe", "C:e.exe", "e.exe:stream",
                                 ".",       "..",       "...",     "/e.exe",   std::string("e\0.exe", 6)};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IUpdateChecker::isPlainFileName(name));
    OfflineChecker checker;
    checker.parseUpdateInfo("<file>" + name + "</file>");
    // A refused name is still reported as it was read; only the path stays empty, and
    // updateFileExists then answers false.
    EXPECT_EQ(checker.getUpdateInfo().fileName, name);
    EXPECT_EQ(checker.getUpdateInfo().updateFilePath.getUtf8String(), "");
    EXPECT_FALSE(checker.updateFileExists());
  }
  for (const char* name : {"e.exe", ".hidden", "a..b.exe", "Setup 2.0 (x64).exe", "..e"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IUpdateChecker::isPlainFileName(name));
  }
}

TEST(XmlHttpConfig, RemovesEveryCLocaleSpace) {
  // The byte a0 is a no-break space in Latin-1 but not a space in the C locale, so it stays.
  EXPECT_EQ(XmlHttpConfig::removeWhitespace(" a\tb\nc\vd\fe\rf g\xa0"), "abcdefg\xa0");
  const XmlHttpConfig xml;
  EXPECT_EQ(xml.getValue("<a>1</a><a>2</a>", "a"), "1");
  EXPECT_EQ(xml.getValue("<b>1</b>", "a"), "");
  // A closing tag ahead of the opening one does not pair with it, and nothing follows the opening
  // tag, so the value is empty.
  EXPECT_EQ(xml.getValue("</a>x<a>", "a"), "");
}
