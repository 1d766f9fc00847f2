#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/WinProtocolHandlerRegistration.h"
#include "platform/Utf16Codec.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::RegistryHive;
using platform::RegistryOperation;
using platform::RegistryValue;

const auto kHive = RegistryHive::CurrentUser;
const std::string kSchemeKey = "Software\\Classes\\tesclient";
const std::string kCommandKey = kSchemeKey + "\\shell\\open\\command";
const std::string kCommand = "\"/opt/app/TessarinApp.exe\" %1";

class ProtocolHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSARIN_REGISTRY_FILE", registryFile().c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
  }

  std::string registryFile() const { return folder.file("registry.json"); }
  platform::RegistryStore store() const { return platform::RegistryStore(registryFile()); }
  static WinProtocolHandlerRegistration registration(const char* appFolder = "/opt/app") {
    return WinProtocolHandlerRegistration(WinProtocolHandlerRegistration::kScheme, fileops::FilePath(appFolder));
  }
  // The file's text, "(none)" when there is no file.
  std::string registryText() const {
    return std::filesystem::exists(registryFile()) ? folder.read("registry.json") : "(none)";
  }
  std::string desktopFile() const { return folder.file("data/applications/tessarin-tesclient.desktop"); }

  TempFolder folder;
};

std::string seedWithCommand(const std::string& commandJson) {
  return R"({"HKCU": {"Software\\Classes\\tesclient\\shell\\open\\command": {"": )" + commandJson + "}}}";
}

TEST_F(ProtocolHandlerTest, StatesOfTheRegistration) {
  const std::string notFound =
      "Protocol handler error: querying value of shell\\open\\command. Windows error (2) No such file or directory";
  const std::string tooLong = "Protocol handler error: querying value of shell\\open\\command. Windows error (75) "
                              "Value too large for defined data type";
  // 260 UTF-16 code units (520 bytes) and 261 (522 bytes); the "é" is two bytes of UTF-8 but one unit.
  const std::string longest = std::string(259, 'a') + "\xC3\xA9";
  const std::string tooLongText = std::string(260, 'a') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string seed;        // the registry file, "" for none
    const char* createdFor;  // made by create for this application folder first, or nullptr
    bool exists;
    std::string query;  // when `error` is empty
    std::string error;  // what query and isValid throw
    bool valid;
    bool removeChangesNothing;
  };
  const Case cases[] = {
      {"no registry at all", "", nullptr, false, "", "", false, true},
      {"no Software\\Classes", R"({"HKCU": {"Software\\Tessarin": {"x": 1}}})", nullptr, false, "", "", false, true},
      {"another scheme only", R"({"HKCU": {"Software\\Classes\\other\\shell\\open\\command": {"": "x"}}})", nullptr,
       false, "", "", false, true},
      {"scheme key without its command key",
       R"({"HKCU": {"Software\\Classes\\tesclient": {"": {"expandable": "URL:tesclient Tessarin Client"}}}})", nullptr,
       false, "", "", false, false},
      {"command key without a default value", R"({"HKCU": {"Software\\Classes\\tesclient\\shell\\open\\command": {}}})",
       nullptr, true, "", notFound, false, false},
      {"after create", "", "/opt/app", true, kCommand, "", true, false},
      {"made for another folder", "", "/opt/other", true, "\"/opt/other/TessarinApp.exe\" %1", "", false, false},
      {"path in another letter case", "", "/opt/App", true, "\"/opt/App/TessarinApp.exe\" %1", "", false, false},
      {"a plain-text command is read too", seedWithCommand(R"("\"/opt/app/TessarinApp.exe\" %1")"), nullptr, true,
       kCommand, "", true, false},
      {"read up to the first NUL", seedWithCommand(R"({"expandable": "\"/opt/app/TessarinApp.exe\" %1\u0000 --x"})"),
       nullptr, true, kCommand, "", true, false},
      {"a command of exactly 520 bytes is read whole", seedWithCommand("{\"expandable\": \"" + longest + "\"}"), nullptr,
       true, longest, "", false, false},
      {"a command of 522 bytes", seedWithCommand("{\"expandable\": \"" + tooLongText + "\"}"), nullptr, true, "",
       tooLong, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(registryFile());
    if (!c.seed.empty()) folder.write("registry.json", c.seed);
    if (c.createdFor) registration(c.createdFor).create();
    auto handler = registration();
    EXPECT_EQ(handler.exists(), c.exists);
    if (c.error.empty()) {
      EXPECT_EQ(platform::utf16ToUtf8(handler.query()), c.query);
      EXPECT_EQ(handler.isValid(), c.valid);
    } else {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { handler.query(); }), c.error);
      EXPECT_EQ(errorOf<std::runtime_error>([&] { handler.isValid(); }), c.error);
    }

    const std::string before = registryText();
    handler.remove();
    if (c.removeChangesNothing) {
      EXPECT_EQ(registryText(), before);
    }
    const std::string removed = registryText();
    handler.remove();  // a second time: nothing more to do
    EXPECT_EQ(registryText(), removed);
    EXPECT_FALSE(handler.exists());
    EXPECT_EQ(handler.query(), u"");
    EXPECT_EQ(store().openKey(kHive, kSchemeKey), platform::kRegistryNotFound);
  }
}

TEST_F(ProtocolHandlerTest, CreateWritesExpandableValuesAndKeepsTheRestOfTheSchemeKey) {
  auto handler = registration();
  EXPECT_EQ(platform::utf16ToUtf8(handler.buildCommand()), kCommand);
  handler.create();
  auto registry = store();
  ASSERT_TRUE(registry.writeString(kHive, kSchemeKey, "Other", "kept"));
  ASSERT_TRUE(registry.writeString(kHive, kSchemeKey + "\\DefaultIcon", "", "icon"));
  ASSERT_EQ(registry.setValue(kHive, kCommandKey, "", RegistryValue::plainText("stale")), 0);
  ASSERT_TRUE(registry.writeString(kHive, kSchemeKey, "URL Protocol", "stale"));

  handler.create();
  struct Expected {
    std::string key, name, text;
  };
  for (const Expected& e : {Expected{kSchemeKey, "", "URL:tesclient Tessarin Client"},
                            Expected{kSchemeKey, "URL Protocol", ""}, Expected{kCommandKey, "", kCommand}}) {
    RegistryValue value;
    ASSERT_EQ(registry.queryValue(kHive, e.key, e.name, value), 0) << e.name;
    EXPECT_EQ(value.kind, platform::RegistryValueKind::expandableText) << e.name;
    EXPECT_EQ(value.text, e.text);  // no terminating NUL stored
    EXPECT_EQ(value.dataSize(), 2 * e.text.size());
  }
  EXPECT_EQ(registry.readString(kHive, kSchemeKey, "Other"), "kept");
  EXPECT_EQ(registry.readString(kHive, kSchemeKey + "\\DefaultIcon", ""), "icon");
  EXPECT_TRUE(handler.isValid());
}

TEST_F(ProtocolHandlerTest, FailureAtEachStepNamesItAndKeepsWhatWasWritten) {
  enum Call { create, remove, exists, query };
  struct Case {
    Call call;
    RegistryOperation operation;
    std::string key, name;
    long code;
    std::string context;  // "" when the call succeeds
    int createStep;       // create: the failing step, 1 to 7
  };
  const auto R = RegistryOperation::openHive;
  const Case cases[] = {
      {create, R, "", "", 13, "retrieving user key", 1},
      {create, RegistryOperation::createKey, "Software\\Classes", "", 13, "creating key Software\\Classes", 2},
      {create, RegistryOperation::createKey, kSchemeKey, "", 13, "creating key tesclient", 3},
      {create, RegistryOperation::setValue, kSchemeKey, "", 13, "setting value ", 4},
      {create, RegistryOperation::setValue, kSchemeKey, "URL Protocol", 13, "setting value URL Protocol", 5},
      {create, RegistryOperation::createKey, kCommandKey, "", 13, "creating key shell\\open\\command", 6},
      {create, RegistryOperation::setValue, kCommandKey, "", 13, "setting value ", 7},
      {remove, R, "", "", 13, "retrieving user key", 0},
      {remove, RegistryOperation::openKey, "Software\\Classes", "", 13, "opening key: Software\\Classes", 0},
      {remove, RegistryOperation::openKey, "Software\\Classes", "", 2, "", 0},
      {remove, RegistryOperation::deleteTree, kSchemeKey, "", 13, "deleting protocol handler", 0},
      {remove, RegistryOperation::deleteTree, kSchemeKey, "", 2, "", 0},
      {exists, R, "", "", 13, "retrieving user key", 0},
      {exists, RegistryOperation::openKey, kCommandKey, "", 13, "opening key: " + kCommandKey, 0},
      {query, RegistryOperation::openKey, kCommandKey, "", 13, "opening key: " + kCommandKey, 0},
      {query, RegistryOperation::queryValue, kCommandKey, "", 13, "querying value of shell\\open\\command", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context.empty() ? "code " + std::to_string(c.code) : c.context);
    std::filesystem::remove(registryFile());
    if (c.call != create) registration().create();
    platform::RegistryStore failing = store();
    failing.injectFailures([&](const platform::RegistryCall& call) {
      return call.operation == c.operation && call.keyPath == c.key && call.name == c.name ? c.code : 0;
    });
    WinProtocolHandlerRegistration handler(WinProtocolHandlerRegistration::kScheme, fileops::FilePath("/opt/app"),
                                           failing);
    const std::string error = errorOf<std::runtime_error>([&] {
      switch (c.call) {
        case create:
          handler.create();
          break;
        case remove:
          handler.remove();
          break;
        case exists:
          handler.exists();
          break;
        case query:
          handler.query();
          break;
      }
    });
    EXPECT_EQ(error, c.context.empty() ? "no exception"
                                       : "Protocol handler error: " + c.context + ". Windows error (13) Permission denied");
    if (c.call != create) continue;
    // Each step's result stays when a later step fails; the desktop's files come last.
    auto registry = store();
    RegistryValue value;
    EXPECT_EQ(registry.openKey(kHive, "Software\\Classes") == 0, c.createStep > 2);
    EXPECT_EQ(registry.openKey(kHive, kSchemeKey) == 0, c.createStep > 3);
    EXPECT_EQ(registry.queryValue(kHive, kSchemeKey, "", value) == 0, c.createStep > 4);
    EXPECT_EQ(registry.queryValue(kHive, kSchemeKey, "URL Protocol", value) == 0, c.createStep > 5);
    EXPECT_EQ(registry.openKey(kHive, kCommandKey) == 0, c.createStep > 6);
    EXPECT_EQ(registry.queryValue(kHive, kCommandKey, "", value), platform::kRegistryNotFound);
    EXPECT_FALSE(std::filesystem::exists(desktopFile()));
  }
}

TEST_F(ProtocolHandlerTest, DesktopFilesComeAndGoWithTheRegistration) {
  const std::string others = "# the user's own\n[Default Applications]\ntext/html=browser.desktop;\n\n"
                             "[Added Associations]\ntext/plain=editor.desktop;\n";
  std::filesystem::create_directories(folder.file("config"));
  folder.write("config/mimeapps.list", others);
  auto handler = registration("/opt/my app");
  handler.create();
  EXPECT_EQ(folder.read("data/applications/tessarin-tesclient.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tessarin Client\nExec=\"/opt/my app/TessarinApp.exe\" %u\n"
            "MimeType=x-scheme-handler/tesclient;\nNoDisplay=true\nTerminal=false\n");
  EXPECT_EQ(folder.read("config/mimeapps.list"),
            "# the user's own\n[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n"
            "text/html=browser.desktop;\n\n[Added Associations]\ntext/plain=editor.desktop;\n");
  handler.remove();
  EXPECT_FALSE(std::filesystem::exists(desktopFile()));
  EXPECT_EQ(folder.read("config/mimeapps.list"), others);

  // Left behind without the registry's part (a registry file that was lost): remove still takes them.
  handler.create();
  std::filesystem::remove(registryFile());
  handler.remove();
  EXPECT_FALSE(std::filesystem::exists(desktopFile()));
  EXPECT_EQ(folder.read("config/mimeapps.list"), others);

  // The registry values are written first and stay when the desktop's files cannot be.
  std::filesystem::remove_all(folder.file("data"));
  folder.write("data", "a file where the folder should be");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { handler.create(); }),
            "Protocol handler error: writing " + desktopFile() + ". Windows error (20) Not a directory");
  EXPECT_TRUE(handler.isValid());
}

// An installation whose programs carry names of their own is opened by its own launcher: the registry's
// command, the desktop entry and the validity check all name it, and the default-named one is not valid.
TEST_F(ProtocolHandlerTest, TheCommandNamesTheInstallationsOwnLauncher) {
  ProgramNames names;
  names.app = "TessarinApp-run7.exe";
  WinProtocolHandlerRegistration own(WinProtocolHandlerRegistration::kScheme, fileops::FilePath("/opt/app"), names);
  own.create();
  EXPECT_EQ(platform::utf16ToUtf8(own.query()), "\"/opt/app/TessarinApp-run7.exe\" %1");
  EXPECT_TRUE(own.isValid());
  EXPECT_NE(folder.read("data/applications/tessarin-tesclient.desktop").find("Exec=\"/opt/app/TessarinApp-run7.exe\" %u\n"),
            std::string::npos);
  EXPECT_FALSE(registration().isValid()) << "the default name is another program";
}

TEST_F(ProtocolHandlerTest, SchemeMustBeASchemeName) {
  for (const char16_t* scheme : {u"", u"tes client", u"tes\\client", u"1tes", u"tes/client", u"tes:"})
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { WinProtocolHandlerRegistration(scheme, fileops::FilePath("/opt/app")); }),
              "Protocol handler error: invalid URL scheme \"" + platform::utf16ToUtf8(scheme) + "\"");
  for (const char16_t* scheme : {u"tesclient", u"web+tes", u"T.e-s"})
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { WinProtocolHandlerRegistration(scheme, fileops::FilePath("/opt/app")); }),
              "no exception");
}

}  // namespace
