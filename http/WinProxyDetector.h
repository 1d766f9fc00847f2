#pragma once
// Proxy::WinProxyDetector: the detector over the current user's Internet settings (the registry
// stand-in, then the proxy environment variables). In order of precedence: a proxy script (PAC)
// address, fetched with the HTTP client and run for the address; a manual proxy; automatic discovery
// (which has no source here and finds nothing); no proxy.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/IProxyDetector.h"
#include "platform/ProxyScript.h"
#include "platform/RegistryStore.h"

namespace rest {
class http_client;
}

namespace Proxy {

// The text of a detection error code; "Unexpected Error Code" for a code without one.
const std::string& proxyErrorText(int code);

class WinProxyDetector : public IProxyDetector {
 public:
  // Error codes of the detector (the system's numbers of the same meaning).
  enum Code : int {
    noSettings = 2,
    outOfMemory = 8,
    internalError = 12004,
    invalidUrl = 12005,
    unrecognizedScheme = 12006,
    loginFailure = 12015,
    cancelled = 12017,
    incorrectHandleType = 12018,
    scriptError = 12166,
    scriptDownloadFailed = 12167,
    proxyNotFound = 12178,
    autoDetectionFailed = 12180,
    noHandler = 12189,
  };

  // Settings from the registry stand-in at its default place.
  WinProxyDetector();
  explicit WinProxyDetector(platform::RegistryStore registry);
  ~WinProxyDetector() override;

  // The time limit and lookups of proxy-script runs (default: platform::scriptTimeLimit and the
  // system's lookups). A script that runs out of time fails with scriptError and a warning line.
  void setScriptServices(platform::ProxyScriptServices services) { scriptServices_ = std::move(services); }

 protected:
  std::shared_ptr<Proxy> doDetect(const std::string& url) override;

  virtual std::shared_ptr<Proxy> useManual(const std::u16string& text);
  virtual std::shared_ptr<Proxy> useConfigScript(const std::u16string& text);
  virtual std::shared_ptr<Proxy> useAutoDetect(const std::u16string& text);
  virtual std::shared_ptr<Proxy> useNone(const std::u16string& text);
  // (kind, text): the script address for kind 2, the "http" entry of the proxy list for kind 3.
  virtual std::pair<int, std::u16string> readUserSettings();
  virtual std::u16string findConfigScript();
  // Fetches the script and runs it for the current target; the first proxy it names, or nothing for
  // a direct connection.
  virtual std::shared_ptr<Proxy> proxyForUrl(const std::u16string& scriptAddress);

  // The body of the script at address; fails with scriptDownloadFailed.
  virtual std::string fetchScript(const std::string& address);

 private:
  using Handler = std::function<std::shared_ptr<Proxy>(const std::u16string&)>;

  std::map<int, Handler> handlers_;
  std::u16string target_;
  platform::RegistryStore registry_;
  platform::ProxyScriptServices scriptServices_;
  std::unique_ptr<rest::http_client> client_;  // made at the first script download
};

// The entry for scheme in a manual proxy list: the whole list when it has no "="; otherwise the text
// after the first "<scheme>=" up to the next ";" (empty when there is none).
std::string proxyListEntry(const std::string& list, const std::string& scheme);

}  // namespace Proxy
