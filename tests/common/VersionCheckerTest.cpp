// The version texts and their order, and the versions read from program files: the marker of a real
// program of this build, moved to another version in a copy as an update would bring it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/VersionChecker.h"
#include "common/VersionCheckerWin.h"
#include "platform/VersionMarker.h"
#include "tests/support/TempFolder.h"
#include "tests/support/VersionMarkerEdit.h"

namespace {

TEST(VersionChecker, NormalizesToThreeNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.02.003", "1.2.3"}, {"1.2.3.4", "1.2.3"}, {"1..2", "1.0.2"}, {"1.2.", "1.2"},
      {"x2.1", "0.1"},       {"", ""},             {" 7", "7"},       {"-1", "4294967295"},
  };
  for (const auto& [text, normal] : cases) {
    EXPECT_EQ(VersionChecker::normalize(text), normal) << text;
    std::string inPlace = text;
    VersionChecker::normalizeInPlace(inPlace);
    EXPECT_EQ(inPlace, normal) << text;
  }
}

TEST(VersionChecker, NewerComparesNumbersAndCountsExtraOnes) {
  const struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.1", "1.2", true},     {"1.2.0", "1.2", true},    {"1.2", "1.2.0", false},
      {"1.2.3", "1.2.3", false},  {"", "1.0.0", false},      {"", "", false},
      {"1", "", true},            {"10.0.0", "9.9.9", true}, {"9.9.9", "10.0.0", false},
      {"-1.0.0", "5.0.0", true},  {"5.0.0", "-1.0.0", false}, {"1.3", "1.2.9", true},
      {"1.2.3.9", "1.2.3", false},  // the fourth number does not count
  };
  for (const auto& c : cases) EXPECT_EQ(VersionChecker::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A build without a version (an empty compiled-in text) reports "1.0.0"; any other is normalized.
TEST(VersionChecker, ProductVersionFallsBackWhenNoneIsKnown) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "1.0.0"}, {"5.12.3.9", "5.12.3"}, {"2.4", "2.4"}, {"0", "0"},
  };
  for (const auto& [compiledIn, reported] : cases)
    EXPECT_EQ(VersionChecker::productVersion(compiledIn), reported) << compiledIn;
}

TEST(VersionCheckerWin, InstalledVersionIsTheLaunchersMarkerWithoutItsFourthNumber) {
  TempFolder base;
  const std::string launcher = base.file("TessarinApp.exe");
  VersionCheckerWin checker;
  EXPECT_EQ(checker.getInstalledVersion(fileops::FilePath(base.path())), "1.0.0") << "no file";

  using namespace std::string_literals;
  base.write("TessarinApp.exe", "MZ\0\0 a program without a version"s);
  EXPECT_EQ(checker.getInstalledVersion(fileops::FilePath(base.path())), "1.0.0") << "no marker";

  std::filesystem::copy_file(TESSARIN_STANDIN, launcher, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(checker.getInstalledVersion(fileops::FilePath(base.path())), VersionChecker::normalize(TESSARIN_VERSION_MARKER));
  giveVersion(launcher, "5.12.3.400");
  EXPECT_EQ(checker.getInstalledVersion(fileops::FilePath(base.path())), "5.12.3");
  EXPECT_EQ(VersionCheckerWin::getVersionOf(fileops::FilePath(launcher)), "5.12.3");
  removeVersion(launcher);
  EXPECT_EQ(checker.getInstalledVersion(fileops::FilePath(base.path())), "1.0.0") << "marker spoilt";
}

TEST(VersionCheckerWin, CurrentVersionIsTheBuildsFromTheRunningProgram) {
  EXPECT_EQ(platform::readVersionMarker("/proc/self/exe"), TESSARIN_VERSION_MARKER);
  EXPECT_EQ(VersionCheckerWin().getCurrentVersion(), VersionChecker::normalize(TESSARIN_VERSION_MARKER));
  EXPECT_EQ(createVersionChecker()->getCurrentVersion(), VersionChecker::normalize(TESSARIN_VERSION_MARKER));
}

}  // namespace
