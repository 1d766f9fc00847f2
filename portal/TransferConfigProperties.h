#pragma once
// TransferConfigProperties: a transfer document, parsed. Its top-level members are the request's own
// (type, ids, throttles, the page's message fields); its member "transferConfig" is the object of
// engine properties ("com.tessarin.interactivetransfer.engine. ..."). The base of the transfer
// requests, and made on its own wherever a document arrives as text.
//
// Construction parses the text (comments allowed). A text that is not JSON, or whose value is neither
// an object nor null, logs at error "Error occurred parsing transfer config:<text>" (masked) and leaves
// a null document: every getter then answers empty text, and the first setter makes it an object. A
// "transferConfig" that is not an object counts as absent. The destination folder of a download
// (engine mode anything but "SEND") is stored in resolved form (FilePathOperations::resolvePath:
// absolute, "/" separators, no "." or ".."); when the text had ".." items, a debug line names both
// forms.
//
// Getters read strings only: a missing member gives the default silently, a member of another kind
// gives the default with the JSON reader's warning. Setters always store JSON strings.
// setConfigProperty keeps root's "transferConfig" equal to the working copy; setProperty changes
// top-level members only and must not be used for "transferConfig".
//
// No lock: callers that change a document other threads read order those changes themselves.

#include <memory>
#include <string>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "logging/Logger.h"

class TransferConfigProperties {
 public:
  static constexpr const char* DESTINATION_DIR = "com.tessarin.interactivetransfer.engine.destination_dir";
  static constexpr const char* MODE = "com.tessarin.interactivetransfer.engine.mode";
  static constexpr const char* GENERATE_MANIFEST = "com.tessarin.interactivetransfer.engine.generate_manifest";
  static constexpr const char* PROCESS_MANIFEST_ENDPOINT =
      "com.tessarin.interactivetransfer.engine.process_manifest_endpoint";
  static constexpr const char* PROCESS_MANIFEST_TOKEN = "com.tessarin.interactivetransfer.engine.process_manifest_token";
  static constexpr const char* PROXY_HOST = "com.tessarin.interactivetransfer.engine.http.proxy_host";
  static constexpr const char* PROXY_PORT = "com.tessarin.interactivetransfer.engine.http.proxy_port";
  static constexpr const char* PROXY_PROTOCOL = "com.tessarin.interactivetransfer.engine.http.proxy_protocol";
  static constexpr const char* MESSAGING_PROVIDER = "com.tessarin.interactivetransfer.engine.messaging_provider";
  static constexpr const char* METRICS_ENDPOINT = "app.metrics.performance.endpoint";

  explicit TransferConfigProperties(const std::string& jsonText);
  TransferConfigProperties(const TransferConfigProperties&) = default;
  TransferConfigProperties& operator=(const TransferConfigProperties&) = default;
  virtual ~TransferConfigProperties() = default;

  // root[key] = text.
  virtual void setProperty(const std::string& key, const std::string& value);
  // transferConfig[key] = text; root's "transferConfig" becomes a copy of the working copy.
  virtual void setConfigProperty(const std::string& key, const std::string& value);

  // Root's member `key` as text, `defaultValue` when it is absent or not a string.
  std::string getProperty(const std::string& key, const std::string& defaultValue = std::string()) const;
  // The engine property `key` as text, empty when absent or not a string.
  std::string getConfigProperty(const std::string& key) const;

  std::string getTransferId() const { return getProperty("transferId"); }
  std::string getDestinationDir() const { return getConfigProperty(DESTINATION_DIR); }
  // True only for the engine property text "true".
  bool isGenerateManifest() const { return getConfigProperty(GENERATE_MANIFEST) == "true"; }
  std::string getProcessManifestEndpoint() const { return getConfigProperty(PROCESS_MANIFEST_ENDPOINT); }
  std::string getProcessManifestToken() const { return getConfigProperty(PROCESS_MANIFEST_TOKEN); }
  std::string getMetricsEndpoint() const { return getConfigProperty(METRICS_ENDPOINT); }
  std::string getProxyHost() const { return getConfigProperty(PROXY_HOST); }
  std::string getMessagingProvider() const { return getConfigProperty(MESSAGING_PROVIDER); }
  // True for a download: the engine mode is anything but exactly "SEND" (an absent mode included).
  bool getMode() const { return getConfigProperty(MODE) != "SEND"; }

  void setProxyHost(const std::string& host) { setConfigProperty(PROXY_HOST, host); }
  void setProxyPort(const std::string& port) { setConfigProperty(PROXY_PORT, port); }
  void setProxyProtocol(const std::string& protocol) { setConfigProperty(PROXY_PROTOCOL, protocol); }

  // The whole document (what the owner serialises when the document is sent on).
  const Json::Value& getRoot() const { return root_; }

 private:
  void resolveDestination();

  Json::Value root_;
  Json::Value config_;
  LoggerPtr log_;
  JsonValueHelper values_;
};
