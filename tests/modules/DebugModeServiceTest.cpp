#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "common/IProcessManipulator.h"
#include "config/DebugModeService.h"
#include "config/JsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/JsonText.h"
#include "tests/support/TempFolder.h"

namespace {

const char kOverrides[] = "[{\"category\": \"HttpClient\", \"level\": \"trace\"}]";

// Never ends a process: records each request, with the configuration file as it was on disk at the
// first one, and can refuse one program.
class RecordingManipulator : public IProcessManipulator {
 public:
  explicit RecordingManipulator(std::string configFile) : configFile_(std::move(configFile)) {}
  void terminate(const fileops::FilePath& name) override {
    if (terminated.empty()) fileAtFirstTerminate = readJson(configFile_);
    terminated.push_back(name.getUtf8String());
    if (name.getUtf8String() == refuse) throw std::runtime_error("cannot end " + refuse);
  }
  void launchApp(const std::string&) override {}
  void launchWatchdog() override {}
  void launchUser() override {}
  void launchClient() override {}

  static Json::Value readJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, in, &value, &errors)) value = Json::Value("unreadable: " + errors);
    return value;
  }

  std::vector<std::string> terminated;
  Json::Value fileAtFirstTerminate;
  std::string refuse;

 private:
  std::string configFile_;
};

// A loaded configuration store on a temporary "TessarinClient.json", registered as IJsonConfig.
class DebugModeTest : public ::testing::Test {
 protected:
  ~DebugModeTest() override { ServiceContainer::clear(); }

  JsonConfig& loadConfig(const std::string& text) {
    path = folder.write("TessarinClient.json", text);
    config = std::make_unique<JsonConfig>(fileops::FilePath(path));
    EXPECT_TRUE(config->load());
    ServiceContainer::registerInstance<IJsonConfig>(config.get());
    manipulator = std::make_shared<RecordingManipulator>(path);
    return *config;
  }
  Json::Value file() const { return RecordingManipulator::readJson(path); }

  TempFolder folder;
  std::string path;
  std::unique_ptr<JsonConfig> config;
  std::shared_ptr<RecordingManipulator> manipulator;
  const std::vector<std::string> allPrograms{"TessarinClient.exe", "TessarinUser.exe", "TessarinWatchdog.exe"};
};

Json::Value parse(const std::string& text) { return jsonOf(text, false); }

}  // namespace

TEST_F(DebugModeTest, OnExactlyWhenTheConfiguredLevelReadsAsTrace) {
  const struct {
    const char* file;
    bool on;
  } cases[] = {
      {"{\"log-level\": \"TRACE\"}", true}, {"{\"log-level\": \"trace\"}", true},
      {"{\"log-level\": \"debug\"}", false}, {"{\"log-level\": \"trace \"}", false},  // invalid: "info"
      {"{}", false},
  };
  for (const auto& c : cases) {
    loadConfig(c.file);
    EXPECT_EQ(DebugModeService().isDebugModeEnabled(), c.on) << c.file;
  }
}

TEST_F(DebugModeTest, TogglingWritesTheFileBeforeEndingEveryProgram) {
  loadConfig(std::string("{\"log-level\": \"debug\", \"log-level-overrides\": ") + kOverrides + ", \"api-port\": 10001}");
  DebugModeService service(manipulator);

  service.toggleDebugMode();
  EXPECT_EQ(manipulator->terminated, allPrograms);
  const Json::Value on = manipulator->fileAtFirstTerminate;
  EXPECT_EQ(on["log-level"].asString(), "trace");
  EXPECT_EQ(on["log-level-overrides-backup"], parse(kOverrides));
  EXPECT_TRUE(!on.isMember("log-level-overrides") || on["log-level-overrides"].isNull());
  EXPECT_EQ(on["api-port"].asInt(), 10001);  // the rest of the file is kept
  EXPECT_TRUE(service.isDebugModeEnabled());

  // Off again: "info", not the "debug" of before, and the overrides back in place.
  manipulator->terminated.clear();
  service.toggleDebugMode();
  EXPECT_EQ(manipulator->terminated, allPrograms);
  const Json::Value off = manipulator->fileAtFirstTerminate;
  EXPECT_EQ(off["log-level"].asString(), "info");
  EXPECT_EQ(off["log-level-overrides"], parse(kOverrides));
  EXPECT_FALSE(off.isMember("log-level-overrides-backup"));
  EXPECT_FALSE(service.isDebugModeEnabled());
  EXPECT_EQ(file(), off);  // nothing written after the programs were asked to end
}

// Ending the programs when the file cannot take the new level would bring them back unchanged: the
// switch is refused instead, and the registered store keeps what the file holds.
TEST_F(DebugModeTest, AFileThatCannotBeWrittenStopsNothing) {
  for (const char* level : {"debug", "trace"}) {
    manipulator = std::make_shared<RecordingManipulator>("");
    // A store on a file in a folder that does not exist: its save fails.
    JsonConfig elsewhere(fileops::FilePath(folder.file("missing/TessarinClient.json")));
    ASSERT_TRUE(elsewhere.parse(std::string("{\"log-level\": \"") + level + "\", \"log-level-overrides\": " +
                                kOverrides + "}"));
    ServiceContainer::registerInstance<IJsonConfig>(&elsewhere);
    const std::string error =
        errorOf<std::runtime_error>([&] { DebugModeService(manipulator).toggleDebugMode(); });
    EXPECT_EQ(error, "Debug mode not switched: the configuration could not be written to " +
                         folder.file("missing/TessarinClient.json") + ": No such file or directory");
    EXPECT_TRUE(manipulator->terminated.empty());
    EXPECT_EQ(elsewhere.getLogLevel(), level);
    EXPECT_EQ(DebugModeService().isDebugModeEnabled(), std::string(level) == "trace");
  }
}

TEST_F(DebugModeTest, MissingModulesAndRefusedTerminationsPassToTheCaller) {
  // Without a configuration: nothing happens.
  auto idle = std::make_shared<RecordingManipulator>("");
  EXPECT_EQ(errorOf<std::out_of_range>([&] { DebugModeService(idle).toggleDebugMode(); }), "invalid map<K, T> key");
  EXPECT_EQ(errorOf<std::out_of_range>([] { DebugModeService().isDebugModeEnabled(); }), "invalid map<K, T> key");
  EXPECT_TRUE(idle->terminated.empty());

  // Without the folder module, the launcher of the application folder cannot be made: nothing changes.
  loadConfig("{\"log-level\": \"debug\"}");
  EXPECT_EQ(errorOf<std::out_of_range>([] { DebugModeService().toggleDebugMode(); }), "invalid map<K, T> key");
  EXPECT_EQ(file()["log-level"].asString(), "debug");
  EXPECT_EQ(config->getLogLevel(), "debug");

  // A program that cannot be ended: the error passes on, the file already holds the new level.
  manipulator->refuse = "TessarinUser.exe";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { DebugModeService(manipulator).toggleDebugMode(); }),
            "cannot end TessarinUser.exe");
  EXPECT_EQ(manipulator->terminated, (std::vector<std::string>{"TessarinClient.exe", "TessarinUser.exe"}));
  EXPECT_EQ(file()["log-level"].asString(), "trace");
}
