#pragma once
// The configuration store as every module sees it: typed settings with their defaults and checks,
// the encrypted portal tokens of watched-folder delivery, and saving the whole file.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

class IJsonConfig {
 public:
  virtual ~IJsonConfig() = default;

  virtual std::string getConfigPath() const = 0;
  virtual bool load() = 0;
  virtual bool save() = 0;
  // Why the last save that failed did (the system's text of its error), or empty when none failed.
  virtual std::string lastSaveError() const { return std::string(); }
  virtual void restoreLogLevelOverrides() = 0;
  virtual void backupLogLevelOverrides() = 0;
  virtual std::string getAdminUrl() const = 0;
  virtual std::uint16_t getUdpIpMtuSize() const = 0;
  virtual std::uint16_t getApiPort() const = 0;
  virtual std::string getLogLevel() const = 0;
  virtual void setLogLevel(const std::string& name) = 0;
  // The token setters answer false when nothing was stored (a name refused, the file not written).
  virtual bool addToken(const std::string& autoDeliveryId, const std::string& token) = 0;
  virtual std::string getToken(const std::string& autoDeliveryId) const = 0;
  virtual bool removeToken(const std::string& autoDeliveryId) = 0;
  virtual std::map<std::string, std::string> getTokens() const = 0;
  virtual bool hasTokens() const = 0;
  virtual bool hasToken(const std::string& token) const = 0;
  virtual std::string getRestVersion() const = 0;
  virtual std::string getRestVersionV5() const = 0;
  virtual std::string getRestServer() const = 0;
  virtual std::uint32_t getRestCallTimeout() const = 0;
  virtual std::string getUpdateUrl() const = 0;
  virtual std::string getUpdateInfoFileName() const = 0;
  // The PEM public key that update installers must be signed with: "update-signing-key", empty when
  // unset (the launcher then falls back to the key compiled into it, if any).
  virtual std::string getUpdateSigningKey() const = 0;
  virtual std::uint32_t getMinEventInterval() const = 0;
  virtual std::string getAnalyticsUrl() const = 0;
  virtual std::string getUploadTeclRestarts() const = 0;
  virtual std::string getDownloadTeclRestarts() const = 0;
  virtual std::string getUniqueIdSuffix() const = 0;
  virtual std::string getUpdateChecked() const = 0;
  virtual bool setUpdateCheckedNow() = 0;
  virtual bool setUpdateCheckedFarFuture() = 0;
  virtual std::uint32_t getAckTimeout() const = 0;
  virtual std::uint32_t getFileDetectionRetry() const = 0;
  virtual bool getSaveManifest() const = 0;
  // How long a browser transfer that asked for a manifest waits for it after its post-transfer event
  // before it is completed without one: "manifest-wait-secs", default 600, at least 10.
  virtual std::uint32_t getManifestWaitSecs() const = 0;
  // How long a watched-folder transfer may go without any event reaching its handler before its
  // driver ends the cycle as a failed one: "auto-delivery-stall-secs", default 3600, at least 60.
  virtual std::uint32_t getAutoDeliveryStallSecs() const = 0;
  virtual std::uint32_t getRetryFrequency() const = 0;
  // Builds the kept list on its first call, so it is not a const operation.
  virtual std::vector<std::string> getAutomaticExclusionList() = 0;
  virtual std::uint32_t getFileInjectionQueueSize() const = 0;
  virtual std::string getRecordTransferEvents() const = 0;
  virtual std::uint16_t getWsBrowserPort() const = 0;
  virtual bool setWsBrowserPort(std::uint16_t port) = 0;
  virtual Json::Value getWsBrowserSetting() const = 0;
  virtual bool setWsBrowserSetting(const Json::Value& setting) = 0;
  // The web origins whose pages may open a browser websocket session: "wsbrowser-allowed-origins", an
  // array of origin texts ("https://portal.example.com", "http://127.0.0.1:8080"; a host "*.example.com"
  // stands for every subdomain of example.com). Absent or empty: https on the portal domain
  // ("rest-server") and on each of its subdomains.
  virtual std::vector<std::string> getWsBrowserAllowedOrigins() const = 0;
  // The browser websocket server's provisioned TLS identity: "wsbrowser-cert-file" (the certificate
  // chain) and "wsbrowser-key-file" (the private key), paths of PEM files; empty when unset.
  virtual std::string getWsBrowserCertFile() const = 0;
  virtual std::string getWsBrowserKeyFile() const = 0;
  virtual std::uint16_t getStatisticPeriodSecs() const = 0;
  virtual bool setStatisticPeriodSecs(std::uint16_t seconds) = 0;
  virtual std::int64_t getAutoRestartAfterSecs() const = 0;
  virtual std::uint32_t getCheckAdConfigSec() const = 0;
  virtual std::uint32_t getAutoLaunchIntervalSec() const = 0;
  virtual std::int64_t getLogPruneCheckSecs() const = 0;
};
