#pragma once
// The in-memory store of the configuration file "TessarinClient.json". It loads the file once, resets
// it to the defaults when it is not a JSON object (a file that is only missing: an info line "Config file
// <path> not found, defaults used" and the defaults written, no error), answers every setting through a typed getter with
// its default and checks, keeps portal tokens encrypted, applies the configured log levels and writes
// the whole file back when a persisting setter is called.
//
// Texts the styled writer cannot write (not valid UTF-8; a member name with a NUL byte) are refused with
// an error line when a setter or token is given one: it stores nothing and answers false. A file that
// already holds such a text is read, and every save writes it back byte for byte
// (JsonValueHelper::styledTextKeepingBytes), so the store can always be saved and the file never loses
// or changes a text. Every setter that saves, the token setters included, answers whether its value
// reached the file: false for a refused value, a token that could not be encrypted (nothing is stored)
// or a failed write (the store keeps the value; a later save may still write it).
//
// No lock: callers must not modify the store from one thread while another uses it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/FilePath.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/base/IProcessModule.h"

class JsonConfigObfuscator;
class JsonConfigValidator;
namespace logger {
class logger;
}

class JsonConfig : public IJsonConfig, public IProcessModule {
 public:
  // Values of the file the store writes on a reset.
  static constexpr std::uint16_t kDefaultApiPort = 10001;
  static const char* const kDefaultRestServer;
  static const char* const kDefaultUpdateUrl;
  static const char* const kDefaultAdminUrl;

  explicit JsonConfig(const fileops::FilePath& configPath);
  ~JsonConfig() override;

  // IJsonConfig
  std::string getConfigPath() const override;
  bool load() override;
  bool save() override;
  std::string lastSaveError() const override;
  void restoreLogLevelOverrides() override;
  void backupLogLevelOverrides() override;
  std::string getAdminUrl() const override;
  std::uint16_t getUdpIpMtuSize() const override;
  std::uint16_t getApiPort() const override;
  std::string getLogLevel() const override;
  void setLogLevel(const std::string& name) override;
  bool addToken(const std::string& autoDeliveryId, const std::string& token) override;
  std::string getToken(const std::string& autoDeliveryId) const override;
  bool removeToken(const std::string& autoDeliveryId) override;
  std::map<std::string, std::string> getTokens() const override;
  bool hasTokens() const override;
  bool hasToken(const std::string& token) const override;
  std::string getRestVersion() const override;
  std::string getRestVersionV5() const override;
  std::string getRestServer() const override;
  std::uint32_t getRestCallTimeout() const override;
  std::string getUpdateUrl() const override;
  std::string getUpdateSigningKey() const override;
  std::string getUpdateInfoFileName() const override;
  std::uint32_t getMinEventInterval() const override;
  std::string getAnalyticsUrl() const override;
  std::string getUploadTeclRestarts() const override;
  std::string getDownloadTeclRestarts() const override;
  std::string getUniqueIdSuffix() const override;
  std::string getUpdateChecked() const override;
  bool setUpdateCheckedNow() override;
  bool setUpdateCheckedFarFuture() override;
  std::uint32_t getAckTimeout() const override;
  std::uint32_t getFileDetectionRetry() const override;
  bool getSaveManifest() const override;
  std::uint32_t getManifestWaitSecs() const override;
  std::uint32_t getAutoDeliveryStallSecs() const override;
  std::uint32_t getRetryFrequency() const override;
  std::vector<std::string> getAutomaticExclusionList() override;
  std::uint32_t getFileInjectionQueueSize() const override;
  std::string getRecordTransferEvents() const override;
  std::uint16_t getWsBrowserPort() const override;
  bool setWsBrowserPort(std::uint16_t port) override;
  Json::Value getWsBrowserSetting() const override;
  bool setWsBrowserSetting(const Json::Value& setting) override;
  std::vector<std::string> getWsBrowserAllowedOrigins() const override;
  std::string getWsBrowserCertFile() const override;
  std::string getWsBrowserKeyFile() const override;
  std::uint16_t getStatisticPeriodSecs() const override;
  bool setStatisticPeriodSecs(std::uint16_t seconds) override;
  std::int64_t getAutoRestartAfterSecs() const override;
  std::uint32_t getCheckAdConfigSec() const override;
  std::uint32_t getAutoLaunchIntervalSec() const override;
  std::int64_t getLogPruneCheckSecs() const override;

  // JsonConfig only
  virtual std::string getLegacyToken() const;
  virtual bool parse(const std::string& text);
  virtual std::string encryptToken(const std::string& token) const;
  virtual std::string decryptToken(const std::string& stored) const;
  virtual bool setTokens(const std::map<std::string, std::string>& tokens);
  virtual std::string readFile() const;
  virtual bool writeFile(const std::string& text);
  virtual void setValue(const std::string& key, const Json::Value& value);
  virtual bool resetToDefault();

  // Sets every logger to the configured level, then applies the overrides.
  void applyLogLevels();
  // The (logger name, level number) pairs read from "log-level-overrides" so far.
  const std::vector<std::pair<std::string, int>>& getLogLevelOverrides() const { return overrides_; }

  // IProcessModule
  std::string getModuleName() override;
  void initialize() override;
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  void readLogLevelOverrides();
  void convertLegacyToken();
  // Decrypts a stored token; false with `failure` set (never the token) when it cannot be read.
  bool readToken(const std::string& stored, std::string& token, std::string& failure) const;
  // readToken with the error line of a failed read; false then, and the token reads as missing.
  bool readTokenLogged(const std::string& stored, std::string& token) const;
  // Rewrites the readable designed-form tokens of "tokens" in the checked form; others stay as they are.
  void rewriteDesignedFormTokens();
  // The tokens object, or nullptr (with a trace line) when it is absent or not an object.
  const Json::Value* findTokens() const;
  // Moves the member `from` to `to` (null when `from` is absent).
  void moveMember(const char* from, const char* to);
  std::uint32_t atLeast(const char* key, std::uint32_t defaultValue, std::uint32_t minimum) const;
  std::int64_t hoursAsSeconds(const char* key, float defaultHours) const;
  // Sets and saves; refuses (false, an error line) a value holding a text the writer cannot write.
  bool setAndSave(const char* key, const Json::Value& value);
  // True, with an error line naming `what`, for a member name the file cannot keep.
  bool refusesName(const std::string& name, const char* what) const;

  Json::Value root_;
  std::vector<std::pair<std::string, int>> overrides_;
  std::vector<std::string> exclusionList_;
  std::shared_ptr<JsonConfigObfuscator> obfuscator_;
  std::shared_ptr<logger::logger> log_;
  // The cause of the last failed write (writeFile); guarded, as saves may come from several threads.
  mutable std::mutex saveErrorMutex_;
  std::string lastSaveError_;
  fileops::FilePath configPath_;
  std::shared_ptr<JsonConfigValidator> validator_;
  JsonValueHelper values_;
  // The last readFile found no file at the path (no error then: the defaults are the designed start).
  mutable bool missing_ = false;
};
