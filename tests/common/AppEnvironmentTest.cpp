/*
 * Pins the paths that AppEnvironment derives from a base folder and from environment variables,
 * the exact error texts when a variable is missing, and the lookups of WinAppPathResolver. The
 * tests change the environment of the whole process and mostly leave it changed, so a test that
 * depends on a variable sets or clears it first. Expected messages keep the Windows wording
 * although the tests use POSIX calls.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/AppEnvironment.h"
#include "common/AppPathConfigurator.h"
#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using fileops::FilePath;

namespace {

// Error number 2 is ENOENT on Linux, and the text after it is the system's message for that
// number. Being a std::string, it can be appended to the plain literals below.
const std::string kNotFound = " not found. Windows error (2) No such file or directory";

// Unsetting a name that is not set succeeds, so this works whatever earlier tests left behind.
void unsetAll(std::initializer_list<const char*> names) {
  for (const char* name : names) unsetenv(name);
}

}  // namespace

TEST(AppEnvironment, LayoutOnTheBaseFolder) {
  setenv("APPDATA", "/roaming", 1);
  setenv("USERPROFILE", "/profile", 1);
  const auto env = AppEnvironment::create(FilePath("/opt/app"));
  const auto* win = dynamic_cast<const WinAppEnvironment*>(env.get());
  ASSERT_NE(win, nullptr);
  struct Entry {
    FilePath path;
    const char* expected;
  };
  // Only the backup and Downloads folders come from the variables set above (/roaming and
  // /profile). The logs folder name stays relative, the root is cut down to "/", and the rest sit
  // on or under /opt/app.
  const Entry layout[] = {
      {env->getAppDataPath(), "/opt/app"},
      {env->getLogRootPath(), "/opt/app"},
      {env->getBasePath(), "/opt/app"},
      {env->getConfigFile(), "/opt/app/TessarinClient.json"},
      {env->getWhitelistFile(), "/opt/app/DownloadFolderWhitelist.json"},
      {env->getBackupFolder(), "/roaming/Tessarin_backup"},
      {env->getLogsFolderName(), "Logs"},
      {env->getTransferLogsFolder(), "/opt/app/Logs/Transfers"},
      {env->getAppExePath(), "/opt/app/TessarinApp.exe"},
      {env->getWatchdogExePath(), "/opt/app/TessarinWatchdog.exe"},
      {env->getUserExePath(), "/opt/app/TessarinUser.exe"},
      {env->getClientExePath(), "/opt/app/TessarinClient.exe"},
      {env->getDownloadsFolder(), "/profile/Downloads"},
      {env->getManifestFolder(), "/opt/app/Manifest"},
      {env->getAutoDeliveryManifestFolder(), "/opt/app/Manifest/auto delivery"},
      {env->getInteractiveManifestFolder(), "/opt/app/Manifest/interactive"},
      {env->getSavedManifestFolder(), "/opt/app/Manifest/saved"},
      {env->getTempManifestFolder(), "/opt/app/Manifest/temp"},
      {env->getExclusionFolder(), "/opt/app/Exclusion"},
      {env->getUpdatesFolder(), "/opt/app/Updates"},
      {win->getUpdatesStartedFolder(), "/opt/app/Updates_started"},
      {env->getPerfFolder(), "/opt/app/perf"},
      {win->getRootPath(), "/"},
  };
  for (const Entry& e : layout) EXPECT_EQ(e.path.getUtf8String(), e.expected);
  EXPECT_EQ(env->getDefaultWhitelist(), std::vector<std::string>{"/profile/Downloads"});

  EXPECT_EQ(WinAppEnvironment(FilePath("C:\\App")).getRootPath().getUtf8String(), "C:\\");
  EXPECT_EQ(WinAppEnvironment(FilePath("D:/x")).getRootPath().getUtf8String(), "D:/");
  EXPECT_EQ(WinAppEnvironment(FilePath("relative/app")).getRootPath().getUtf8String(), "");
}

TEST(AppEnvironment, UserFoldersFallBackToLinuxVariables) {
  unsetAll({"APPDATA", "USERPROFILE", "XDG_CONFIG_HOME"});
  setenv("HOME", "/home/me", 1);
  const auto env = AppEnvironment::create(FilePath("/opt/app"));
  EXPECT_EQ(env->getBackupFolder().getUtf8String(), "/home/me/.config/Tessarin_backup");
  EXPECT_EQ(env->getDownloadsFolder().getUtf8String(), "/home/me/Downloads");
  // The environment object was created before this change, yet the getters below return the new
  // values: variables are read on each call, not stored at creation. XDG_CONFIG_HOME also takes
  // precedence over the .config folder under HOME.
  setenv("XDG_CONFIG_HOME", "/home/me/cfg", 1);
  setenv("USERPROFILE", "", 1);  // empty counts as unset
  EXPECT_EQ(env->getBackupFolder().getUtf8String(), "/home/me/cfg/Tessarin_backup");
  EXPECT_EQ(env->getDownloadsFolder().getUtf8String(), "/home/me/Downloads");
}

TEST(AppEnvironment, MissingVariablesNameTheWindowsVariable) {
  // HOME has to go too, or the Linux fallback would supply both folders and nothing would throw.
  unsetAll({"APPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "HOME"});
  const auto env = AppEnvironment::create(FilePath("/opt/app"));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { env->getBackupFolder(); }),
            "Failed to resolve Tessarin App backup folder. Environment variable APPDATA" + kNotFound);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { env->getDownloadsFolder(); }), "Environment variable USERPROFILE" + kNotFound);

  LineCapture capture;
  logger::get_logger("AppEnvironment")->set_level(logger::error);
  // The same missing variable that makes getDownloadsFolder throw is caught here: the caller gets
  // an empty list and the failure goes to the log.
  EXPECT_TRUE(env->getDefaultWhitelist().empty());
  EXPECT_TRUE(capture.hasLineEndingWith(
      "[AppEnvironment-ERROR] Failed to add Downloads folder to whitelist. Environment variable USERPROFILE" + kNotFound));
  // Getters that read no variable still work.
  EXPECT_EQ(env->getConfigFile().getUtf8String(), "/opt/app/TessarinClient.json");
}

TEST(AppEnvironment, CertificateFolderIsCreatedOnDemand) {
  TempFolder temp;
  const auto env = AppEnvironment::create(FilePath(temp.path()));
  // Asking for the perf folder only builds a path, whereas asking for the certificate file creates
  // the openssl folder as a side effect. The pem files themselves are not created by either
  // getter.
  EXPECT_EQ(env->getPerfFolder().getUtf8String(), temp.path() + "/perf");
  EXPECT_FALSE(std::filesystem::exists(temp.file("perf")));
  EXPECT_FALSE(std::filesystem::exists(temp.file("openssl")));
  EXPECT_EQ(env->getCertFile().getUtf8String(), temp.path() + "/openssl/cert.pem");
  EXPECT_TRUE(std::filesystem::is_directory(temp.file("openssl")));
  // The comparison covers the full permission set, 0700, so a single group or other bit would fail
  // it.
  EXPECT_EQ(std::filesystem::status(temp.file("openssl")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(temp.file("openssl/cert.pem")));
  EXPECT_EQ(env->getKeyFile().getUtf8String(), temp.path() + "/openssl/key.pem");
  EXPECT_FALSE(std::filesystem::exists(temp.file("openssl/key.pem")));
}

TEST(AppEnvironment, CreateFromTheRegisteredConfigurator) {
  // The container is shared by the process, so it is emptied first to make sure create finds no
  // configurator.
  ServiceContainer::clear();
  try {
    AppEnvironment::create();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  AppPathConfigurator configurator(FilePath("/srv/tessarin"));
  EXPECT_EQ(configurator.getModuleName(), "AppPathConfigurator");
  // The container is given the address of a local object, so it must be cleared before this test
  // returns.
  ServiceContainer::registerInstance(&configurator);
  EXPECT_EQ(AppEnvironment::create()->getConfigFile().getUtf8String(), "/srv/tessarin/TessarinClient.json");
  ServiceContainer::clear();
}

TEST(WinAppPathResolver, ExecutableFolder) {
  char link[4096];
  // readlink returns the length and writes no terminating null, so the string is built from n. A
  // failure returns -1, which the ASSERT catches before the cast to an unsigned size.
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
  ASSERT_GT(n, 0);
  const std::string exe(link, static_cast<std::size_t>(n));
  EXPECT_EQ(WinAppPathResolver().getExecutableFolder().getUtf8String(), exe.substr(0, exe.rfind('/')));
}

TEST(WinAppPathResolver, EnvironmentVariables) {
  WinAppPathResolver resolver;
  // The bytes C3 A9 are the UTF-8 form of U+00E9: the narrow getter returns both bytes, the wide
  // one a single UTF-16 unit.
  setenv("TESSARIN_TEST_VALUE", "h\xC3\xA9llo", 1);
  EXPECT_EQ(resolver.getEnvironmentVariable("TESSARIN_TEST_VALUE"), "h\xC3\xA9llo");
  EXPECT_TRUE(resolver.getEnvironmentVariableW(u"TESSARIN_TEST_VALUE") == u"h\u00e9llo");
  setenv("TESSARIN_TEST_VALUE", "", 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { resolver.getEnvironmentVariable("TESSARIN_TEST_VALUE"); }),
            "Environment variable TESSARIN_TEST_VALUE" + kNotFound);
  unsetenv("TESSARIN_TEST_VALUE");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { resolver.getEnvironmentVariable("TESSARIN_TEST_VALUE"); }),
            "Environment variable TESSARIN_TEST_VALUE" + kNotFound);
  // The buffer of 32767 includes the terminating null, so 32766 characters are the longest value
  // that fits and one more raises the length error.
  setenv("TESSARIN_TEST_VALUE", std::string(32766, 'x').c_str(), 1);
  EXPECT_EQ(resolver.getEnvironmentVariable("TESSARIN_TEST_VALUE").size(), 32766u);
  setenv("TESSARIN_TEST_VALUE", std::string(32767, 'x').c_str(), 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { resolver.getEnvironmentVariable("TESSARIN_TEST_VALUE"); }),
            "Environment variable \"TESSARIN_TEST_VALUE\" length exceeds buffer length of 32767");
  // HOMEDRIVE is an exception to the rule above: when unset it yields an empty string instead of
  // throwing.
  unsetenv("HOMEDRIVE");
  EXPECT_EQ(resolver.getEnvironmentVariable("HOMEDRIVE"), "");
}

TEST(WinAppPathResolver, ShortPathOfExistingPathOnly) {
  TempFolder temp;
  WinAppPathResolver resolver;
  const std::u16string existing = FilePath(temp.path()).getWideString();
  EXPECT_TRUE(resolver.toShortPath(existing) == existing);
  // A path that exists comes back unchanged, while a missing one throws with the path in the
  // message.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { resolver.toShortPath(FilePath(temp.file("gone")).getWideString()); }),
            "Failed to convert path \"" + temp.file("gone") + "\" to short path. Windows error (2) No such file or directory");
}
