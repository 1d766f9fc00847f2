/*
 * Checks how an installation gets its keys: loadOrCreate makes the key file when it is missing and
 * reads it from then on, and forInstallation does so at the path that keyFilePath derives from the
 * environment. The tests cover a first start, several processes starting at once, and files
 * written by hand, valid or broken.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "common/InstallationKeys.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using tessarin::crypto::InstallationKeys;

namespace {

// Gives two lower-case digits per byte, so a child process can report a binary key as text.
std::string hexOf(const tessarin::crypto::bytes_t& bytes) {
  std::string text;
  // Two digits and the terminating NUL.
  char pair[3];
  for (auto b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

}  // namespace

TEST(InstallationKeys, CreatedOnceWithPrivateModeInTheUsersDataFolder) {
  TempFolder temp;
  ::unsetenv("TESSARIN_KEY_FILE");
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
  const std::string path = temp.path() + "/Tessarin/installation.keys";
  // Asking for the path needs no file: nothing has been created at this point.
  EXPECT_EQ(InstallationKeys::keyFilePath(), path);

  const auto keys = InstallationKeys::forInstallation();
  EXPECT_EQ(keys->tokenKey.size(), 32u);
  EXPECT_EQ(keys->tokenIv.size(), 16u);
  EXPECT_EQ(keys->localDataKey.size(), 32u);
  EXPECT_EQ(keys->localDataNonceKey.size(), 32u);
  EXPECT_NE(keys->tokenKey, keys->localDataKey);
  // Derived, never stored: the file holds only the four values.
  EXPECT_EQ(keys->tokenCheckedKey.size(), 32u);
  EXPECT_NE(keys->tokenCheckedKey, keys->tokenKey);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A second load must return the stored values; newly generated ones would make tokens encrypted
  // earlier unreadable.
  const InstallationKeys again = InstallationKeys::loadOrCreate(path);
  EXPECT_EQ(again.tokenKey, keys->tokenKey);
  EXPECT_EQ(again.localDataNonceKey, keys->localDataNonceKey);
}

TEST(InstallationKeys, ProgramsStartingTogetherAgreeOnOneFile) {
  TempFolder temp;
  const std::string path = temp.file("shared/installation.keys");
  // Several processes, released at the same moment, race to create the file; each reports its key.
  StartGate gate;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 8; ++i)
    children.push_back(std::make_unique<ChildProcess>(
        [&] { return hexOf(InstallationKeys::loadOrCreate(path).tokenKey); }, &gate));
  // Must come before the first result(), since children held at the gate have nothing to report
  // yet.
  gate.open();
  // Equal keys fold into one entry, so a process that kept a key of its own shows up as a second
  // one.
  std::set<std::string> seen;
  for (auto& child : children) seen.insert(child->result());
  ASSERT_EQ(seen.size(), 1u) << *seen.begin() << " / " << *seen.rbegin();
  // A 32-byte key is 64 digits; this rules out that all children agreed on an empty or shorter
  // text.
  EXPECT_EQ(seen.begin()->size(), 64u) << *seen.begin();
  EXPECT_EQ(*seen.begin(), hexOf(InstallationKeys::loadOrCreate(path).tokenKey));
  // The losers' temporary files are gone.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp.file("shared")))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"installation.keys"});
}

TEST(InstallationKeys, ProvisionedValuesAreUsedAndBrokenFilesKept) {
  TempFolder temp;
  // A comment line and mixed CR LF and LF line ends are all accepted.
  const std::string good = temp.write("good.keys",
                                      "# provisioned\r\n"
                                      "token-key=" + std::string(64, 'a') + "\r\n"
                                      "token-iv=" + std::string(32, 'b') + "\n"
                                      "local-data-key=" + std::string(64, 'c') + "\n"
                                      "local-data-nonce-key=" + std::string(32, 'd') + "\n");
  const InstallationKeys keys = InstallationKeys::loadOrCreate(good);
  EXPECT_EQ(keys.tokenKey, tessarin::crypto::bytes_t(32, 0xaa));
  EXPECT_EQ(keys.tokenIv, tessarin::crypto::bytes_t(16, 0xbb));
  // 32 digits give 16 bytes: a provisioned nonce key may be shorter than the 32 bytes of a
  // generated one.
  EXPECT_EQ(keys.localDataNonceKey, tessarin::crypto::bytes_t(16, 0xdd));

  const std::string shortKey = "token-key=abcd\ntoken-iv=" + std::string(32, 'b') + "\n";
  // A key of two bytes, a line without "=", and an empty file, which is refused rather than filled
  // in like a missing one.
  for (const std::string& content : {shortKey, std::string("token-key\n"), std::string("")}) {
    const std::string path = temp.write("bad.keys", content);
    try {
      InstallationKeys::loadOrCreate(path);
      ADD_FAILURE() << "accepted: " << content;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
      // the reason after it open.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid installation key file \"" + path + "\": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(temp.read("bad.keys"), content);  // never overwritten
  }
}
