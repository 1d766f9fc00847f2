// scripts/demo-home.sh: the demo home it makes (folders, environment, registry stand-in, certificate
// stores with the stand-in services' CA), the proxy it names as the product's own proxy detection
// reads it, a home made afresh, the folders it refuses, and the user's own home left untouched.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "http/Proxy.h"
#include "http/ProxyDetectorFactory.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Runs the script in child bash processes and judges it by its exit code, its captured output and
// the files it leaves on disk. The fixture points HOME at an empty folder before a child starts,
// so the child inherits it and anything written there by mistake shows. Tests make a home with
// create(), then either source its env.sh through environment() or look at the folders directly.
// The proxy test also runs the product's detector inside the test process, which is why it sets
// the registry variable there and the fixture clears it afterwards.
const std::string kScript = std::string(TESSARIN_SOURCE_DIR) + "/scripts/demo-home.sh";

// A file that can't be opened reads as an empty string, so comparing two reads proves something
// only when one is also known to have content.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The script run with the test's own HOME (an empty folder, which must stay so).
class DemoHomeTest : public ::testing::Test {
 protected:
  DemoHomeTest() {
    const char* home = std::getenv("HOME");
    // getenv gives null for an unset variable, and a std::string can't be built from null.
    savedHome_ = home ? home : "";
    fs::create_directories(userHome);
    ::setenv("HOME", userHome.c_str(), 1);
  }
  ~DemoHomeTest() override {
    ::setenv("HOME", savedHome_.c_str(), 1);
    ::unsetenv("TESSARIN_REGISTRY_FILE");
  }

  int script(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kScript};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram("/bin/bash", all, folder.file("output.txt")).exitCode;
  }
  int create(const std::string& demo) { return script({"create", demo, "--services", TESSARIN_STANDIN_SERVICES}); }

  // The variables of the demo's env.sh, sourced in a shell whose own proxy and display are set.
  std::map<std::string, std::string> environment(const std::string& demo) {
    // https_proxy and DISPLAY are in the list because the shell sets them first: an empty value
    // afterwards shows that env.sh cleared them.
    const std::vector<std::string> names = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                            "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TESSARIN_REGISTRY_FILE",
                                            "TESSARIN_KEY_FILE", "TESSARIN_CERT_STORES", "https_proxy", "DISPLAY"};
    std::string command = "export https_proxy=http://user.proxy:3128 DISPLAY=:7; source '" + demo + "/env.sh'";
    // The ":-" form prints an unset variable as "NAME=", the same as an empty one, so each name
    // gets its line.
    for (const std::string& name : names) command += "; printf '%s\\n' \"" + name + "=${" + name + ":-}\"";
    EXPECT_EQ(runProgram("/bin/bash", {"-c", command}, folder.file("env.txt")).exitCode, 0);
    std::map<std::string, std::string> values;
    std::istringstream lines(read(folder.file("env.txt")));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      // Splits at the first '=', so a value that holds '=' itself stays whole.
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  // Declared before userHome, whose initializer calls folder.file(); members are initialized in
  // the order of declaration.
  TempFolder folder;
  const std::string userHome = folder.file("user-home");
  std::string savedHome_;
};

TEST_F(DemoHomeTest, MakesAHomeOfItsOwn) {
  const std::string demo = folder.file("build-release/demo");
  ASSERT_EQ(create(demo), 0) << read(folder.file("output.txt"));
  // The whole output must be this one path; an extra message from the script would fail here.
  EXPECT_EQ(read(folder.file("output.txt")), demo + "/env.sh\n");

  const std::string home = demo + "/home";
  // Compared as a whole map below, so its keys must match the names listed in environment(): a
  // name added in one place has to be added in the other.
  const std::map<std::string, std::string> expected = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"XDG_RUNTIME_DIR", demo + "/runtime"},
      {"TESSARIN_REGISTRY_FILE", home + "/.config/Tessarin/registry.json"},
      {"TESSARIN_KEY_FILE", home + "/.config/Tessarin/installation.keys"},
      {"TESSARIN_CERT_STORES", demo + "/certstores"},
      {"https_proxy", ""},
      {"DISPLAY", ""},
  };
  EXPECT_EQ(environment(demo), expected);
  for (const char* name : {"home/Desktop", "home/Downloads", "home/.config/Tessarin", "home/.local/share",
                           "home/.cache", "home/.local/state", "certstores/MY", "certstores/CA", "certstores/TRUST"})
    EXPECT_TRUE(fs::is_directory(demo + "/" + name)) << name;
  struct stat runtime {};
  ASSERT_EQ(::stat((demo + "/runtime").c_str(), &runtime), 0);
  // The mask drops the file type bits. The XDG base directory rules ask for a runtime folder that
  // its owner alone can use, hence 0700.
  EXPECT_EQ(runtime.st_mode & 0777, 0700u);
  // The services' CA is the stores' only root; its key stays the owner's.
  EXPECT_EQ(folder.entries("build-release/demo/certstores/ROOT"), std::vector<std::string>{"portal-test-ca.pem"});
  EXPECT_EQ(read(demo + "/certstores/ROOT/portal-test-ca.pem"), read(demo + "/ca/ca.pem"));
  // Guards the comparison above, which two missing files would also pass.
  EXPECT_NE(read(demo + "/ca/ca.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  struct stat key {};
  ASSERT_EQ(::stat((demo + "/ca/ca-key.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_TRUE(folder.entries("build-release/demo/certstores/MY").empty());
  // The script ran with this folder as its HOME, so an entry here would mean it wrote to the
  // user's home and not the demo's.
  EXPECT_TRUE(folder.entries("user-home").empty());
}

TEST_F(DemoHomeTest, TheRegistryNamesTheProxyTheProductFinds) {
  const std::string demo = folder.file("demo");
  ASSERT_EQ(create(demo), 0) << read(folder.file("output.txt"));
  const std::string registry = demo + "/home/.config/Tessarin/registry.json";
  ::setenv("TESSARIN_REGISTRY_FILE", registry.c_str(), 1);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  // Off until the proxy is named.
  EXPECT_EQ(ProxyDetectorFactory::create()->detect("https://api.portal.test/REST/v4.0/session/refresh"), nullptr);

  // A key a program wrote stays when the proxy is named.
  Json::Value stored;
  ASSERT_TRUE(JsonValueHelper::parseText(read(registry), stored, false));
  // The registry path is a single member name with backslashes in it, not a chain of nested
  // objects.
  stored["HKCU"]["Software\\Classes\\tesclient"][""] = "URL:tesclient";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(registry, std::ios::binary | std::ios::trunc) << JsonValueHelper::styledText(stored);
  ASSERT_EQ(script({"set-proxy", demo, "127.0.0.1:43210"}), 0) << read(folder.file("output.txt"));
  const auto proxy = ProxyDetectorFactory::create()->detect("https://api.portal.test/REST/v4.0/session/refresh");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->urlText(), "http://127.0.0.1:43210");
  EXPECT_NE(read(registry).find("URL:tesclient"), std::string::npos);

  // In turn: no port, a port with a letter after the digits, no host, an empty port, and a host
  // with a space.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:80x", ":80", "host:", "a b:1"})
    EXPECT_EQ(script({"set-proxy", demo, bad}), 2) << bad;
  // The address is well formed, so the folder, here the demo's parent, is the sole reason for the
  // refusal.
  EXPECT_EQ(script({"set-proxy", folder.path(), "127.0.0.1:1"}), 2);  // not a demo home
}

TEST_F(DemoHomeTest, AHomeIsMadeAfreshAndOtherFoldersAreLeftAlone) {
  const std::string demo = folder.file("demo");
  ASSERT_EQ(create(demo), 0);
  // Marks the first home, so that its absence later shows the old folder was cleared and not just
  // filled in again.
  folder.write("demo/home/Downloads/left-from-before.txt", "x");
  const std::string firstCa = read(demo + "/ca/ca.pem");
  ASSERT_EQ(create(demo), 0);
  EXPECT_FALSE(fs::exists(demo + "/home/Downloads/left-from-before.txt"));
  // The second run makes a new CA, so certificates trusted through the first one don't carry over.
  EXPECT_NE(read(demo + "/ca/ca.pem"), firstCa);

  // A folder with something in it that this script did not make, the root and the user's home.
  fs::create_directories(folder.file("precious"));
  folder.write("precious/keep.txt", "mine");
  EXPECT_EQ(create(folder.file("precious")), 2);
  EXPECT_EQ(folder.read("precious/keep.txt"), "mine");
  EXPECT_EQ(create("/"), 2);
  // The fixture made this folder HOME; the file in it would show a script that cleared the folder
  // before refusing it.
  folder.write("user-home/.profile", "mine");
  EXPECT_EQ(create(userHome), 2);
  EXPECT_EQ(folder.read("user-home/.profile"), "mine");
  EXPECT_EQ(script({"create", folder.file("demo2"), "--services", folder.file("missing")}), 2);
  // A missing services program must not leave a half-made demo folder behind.
  EXPECT_FALSE(fs::exists(folder.file("demo2")));
  EXPECT_EQ(script({"bogus"}), 2);
}

}  // namespace
