// The stand-in installer that the install and update tests share: what a run records, installs and
// starts, and that its signature file is one the update signature check accepts for exactly its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/UpdateSignature.h"
#include "platform/DetachedProcess.h"
#include "tests/common/StandIn.h"
#include "tests/support/PollUntil.h"
#include "tests/support/StandInInstaller.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestSigningKey.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers compare with non-empty text or
// assert that the result is not empty.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Quotes, blanks and a "$" in every path the script holds.
TEST(StandInInstaller, RecordsItsRunInstallsThePayloadAndRunsTheLauncher) {
  TempFolder root;
  const std::string base = root.file("it's a $HOME");
  const std::string app = base + "/app folder";
  fs::create_directories(app);
  standin::Installation installation(app);
  const std::string launcher = installation.install(installation.names().app);
  // The two files tell a merge from a replacement: the payload holds a newer replaced.txt but no
  // kept.txt, so the latter must survive the copy.
  std::ofstream(app + "/kept.txt") << "kept";
  std::ofstream(app + "/replaced.txt") << "old";
  const std::string payload = base + "/pay load";
  fs::create_directories(payload + "/sub dir");
  std::ofstream(payload + "/replaced.txt") << "new";
  std::ofstream(payload + "/sub dir/added.txt") << "added";

  struct Case {
    const char* what;
    std::string payload;
    std::vector<std::string> launcherArguments;
    bool ran;
    bool copyFailed;
    std::vector<std::string> launcherRecorded;  // empty: the launcher is not run
  };
  // The first case has neither payload nor launcher, the second has both, and the third names a
  // payload folder that was never created, so its copy step has to fail.
  const Case cases[] = {
      {"marker only", "", {}, true, false, {}},
      {"payload and commit", payload, StandInInstaller::commitArguments(), true, false,
       {launcher, "--commit=fullExeInstall"}},
      {"missing payload", base + "/none", StandInInstaller::rollbackArguments(), false, true, {}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInInstaller::Options options;
    // A marker and installer name of its own for each run, such as "ran 2" for the second, keeps
    // an earlier run's marker from passing as this one's.
    options.marker = base + "/ran " + std::to_string(++run);
    options.applicationFolder = app;
    options.payload = c.payload;
    options.launcher = installation.names().app;
    options.launcherArguments = c.launcherArguments;
    const StandInInstaller installer(base + "/Tessarin'App_Installer " + std::to_string(run) + ".exe", options);
    // The script is started directly as a program, so it needs its execute bits; the mask limits
    // the comparison to the permission bits.
    EXPECT_EQ(fs::status(installer.path()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // Drops the record of an earlier launcher run, so arguments read further down stem from this
    // run.
    fs::remove(launcher + ".args");

    // The vector starts with the program's own path, and the same three strings are expected back
    // from the record; "first arg" and "it's" show that blanks and quotes arrive unsplit.
    ASSERT_EQ(platform::startDetachedProcess(installer.path(), {installer.path(), "first arg", "it's"}), 0);
    if (c.ran) {
      ASSERT_TRUE(installer.waitUntilRan());
      EXPECT_EQ(installer.recordedArguments(), (std::vector<std::string>{installer.path(), "first arg", "it's"}));
    } else {
      // A failed copy leaves the marker unwritten, so waiting for the marker would not succeed;
      // the failure record is polled instead.
      ASSERT_TRUE(pollUntil([&] { return installer.copyFailed(); }));
      EXPECT_FALSE(installer.ran());
    }
    EXPECT_EQ(installer.copyFailed(), c.copyFailed);
    if (!c.launcherRecorded.empty()) {
      EXPECT_EQ(standin::recordedArguments(launcher), c.launcherRecorded);
    }
    // The launcher's run is the script's last line: a run that wrote the marker without it ends there.
    EXPECT_EQ(installer.bytes().find("exec ") != std::string::npos, !c.launcherArguments.empty());
    if (c.payload == payload) {
      EXPECT_EQ(readText(app + "/replaced.txt"), "new");
      EXPECT_EQ(readText(app + "/sub dir/added.txt"), "added");
      EXPECT_EQ(readText(app + "/kept.txt"), "kept");
    }
  }
}

TEST(StandInInstaller, ItsSignatureFitsItsBytesOnly) {
  TempFolder folder;
  const TestSigningKey key;
  StandInInstaller::Options options;
  options.marker = folder.file("ran");
  const StandInInstaller installer(folder.file("TessarinApp_Installer.exe"), options);
  EXPECT_EQ(readText(installer.path()), installer.bytes());
  // rfind with start position 0 can match only at the very beginning, so it gives 0 for a matching
  // prefix and npos otherwise.
  EXPECT_EQ(installer.bytes().rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_EQ(installer.sha256(), sha256Hex(installer.bytes()));
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(installer.sha256().size(), 64u);

  const std::string signatureFile = installer.writeSignatureFile(key);
  EXPECT_EQ(signatureFile, installer.path() + ".sig");
  const std::string line = readText(signatureFile);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The file ends its line with a newline that is not part of the signature, so it is cut before
  // verification.
  const std::string signature = line.substr(0, line.size() - 1);
  EXPECT_TRUE(UpdateSignature::verifyFile(installer.path(), signature, key.publicKeyPem()));
  EXPECT_TRUE(UpdateSignature::verifyFile(installer.path(), installer.signature(key), key.publicKeyPem()));
  // The temporary object generates a new key pair, so the signature is well formed but belongs to
  // a different key.
  EXPECT_FALSE(UpdateSignature::verifyFile(installer.path(), signature, TestSigningKey().publicKeyPem()));

  // Changes the installer on disk, so it has to follow the checks that expect the original bytes.
  // Appending leaves the signed part intact, yet the old signature must no longer fit.
  std::ofstream(installer.path(), std::ios::app) << "echo altered\n";
  EXPECT_FALSE(UpdateSignature::verifyFile(installer.path(), signature, key.publicKeyPem()));
}

}  // namespace
