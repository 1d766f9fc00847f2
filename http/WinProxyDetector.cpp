/*
 * Finds the proxy for one address from the user's Internet settings. doDetect stores the address
 * in target_, lets readUserSettings choose a kind and a text, and calls the handler registered for
 * that kind; the script kinds go on through proxyForUrl, fetchScript and firstProxyOf. Detection
 * failures travel as exceptions whose message is a decimal code, which doDetect reads back and
 * turns into a log line. A null result stands for a direct connection as well as for a failed
 * detection.
 */
#include "http/WinProxyDetector.h"

#include <cstdlib>
#include <stdexcept>

#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "http/NoRetryPolicy.h"
#include "http/RestLogMask.h"
#include "http/Trim.h"
#include "http/Url.h"
#include "platform/InternetSettings.h"
#include "platform/ProxyScript.h"
#include "platform/Utf16Codec.h"

namespace Proxy {

namespace {

// A detection failure: an error whose message is the decimal error code.
[[noreturn]] void fail(int code) { throw std::runtime_error(std::to_string(code)); }

// Reads the code back out of a message made by fail: "12167" gives 12167. A message that does not
// start with a number, as from a library exception, gives 0, which proxyErrorText shows as
// "Unexpected Error Code".
int leadingCode(const char* message) {
  char* end = nullptr;
  long code = std::strtol(message, &end, 10);
  return end == message ? 0 : static_cast<int>(code);
}

std::u16string wide(const std::string& text) { return platform::utf8ToUtf16(text); }
std::string utf8(const std::u16string& text) { return platform::utf16ToUtf8(text); }

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The first directive of a script's answer ("PROXY h:p; DIRECT"): the proxy address, or empty for
// DIRECT. An answer without a usable directive fails with proxyNotFound; an empty answer is direct.
std::string firstProxyOf(const std::string& answer) {
  // A copy, because trim edits its argument and the loop below needs the answer unchanged.
  std::string rest = answer;
  if (rest::trim(rest).empty()) return "";
  std::size_t start = 0;
  // "SOCKS s:1; PROXY p:2" skips the first entry, as its keyword is not handled here, and returns
  // "p:2". start may equal the size after a closing ";"; the entry is then empty and the loop
  // ends.
  while (start <= answer.size()) {
    auto end = answer.find(';', start);
    std::string entry = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest::trim(entry);
    auto blank = entry.find_first_of(" \t");
    std::string keyword = lowerAscii(entry.substr(0, blank));
    if (keyword == "direct") return "";
    if ((keyword == "proxy" || keyword == "http") && blank != std::string::npos) {
      std::string address = entry.substr(blank);
      if (!rest::trim(address).empty()) return address;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  fail(WinProxyDetector::proxyNotFound);
}

}  // namespace

const std::string& proxyErrorText(int code) {
  // autoDetectionFailed has no text here, as doDetect handles that code before it looks one up.
  static const std::map<int, std::string> texts = {
      {2, "No Internet Explorer proxy settings can be found"},
      {8, "Not enough memory was available to complete the requested operation"},
      {12004, "An internal error has occurred"},
      {12005, "The URL is invalid"},
      {12006, "The URL of the PAC file specified a scheme other than \"http:\" or \"https:\""},
      {12015, "The login attempt failed"},
      {12017, "The operation was canceled"},
      {12018, "The type of handle supplied is incorrect for this operation"},
      {12166, "An error occurred executing the script code in the Proxy Auto - Configuration(PAC) file"},
      {12167, "The PAC file could not be downloaded"},
      {12178, "Proxy for the specified URL cannot be located"},
      {12189, "did not find corresponding handler"},
  };
  static const std::string unexpected = "Unexpected Error Code";
  auto found = texts.find(code);
  return found == texts.end() ? unexpected : found->second;
}

std::string proxyListEntry(const std::string& list, const std::string& scheme) {
  if (list.find('=') == std::string::npos) return list;
  // For "http=a:1;https=b:2" and "http" the match is at 0, start is 5 and end 8, giving "a:1".
  // "https=" cannot match "http=", since the "s" stands before the equals sign.
  auto found = list.find(scheme + "=");
  if (found == std::string::npos) return "";
  auto start = found + scheme.size() + 1;
  auto end = list.find(';', start);
  return list.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

WinProxyDetector::WinProxyDetector() : WinProxyDetector(platform::RegistryStore()) {}

WinProxyDetector::WinProxyDetector(platform::RegistryStore registry) : registry_(std::move(registry)) {
  // The handlers call virtual methods through this, so an override in a derived class takes effect
  // at the call. Kind 0 is registered on its own and shares the handler of none.
  handlers_[0] = [this](const std::u16string& text) { return useNone(text); };
  handlers_[Proxy::none] = handlers_[0];
  handlers_[Proxy::autoDetect] = [this](const std::u16string& text) { return useAutoDetect(text); };
  handlers_[Proxy::autoConfig] = [this](const std::u16string& text) { return useConfigScript(text); };
  handlers_[Proxy::manual] = [this](const std::u16string& text) { return useManual(text); };
}

// Defined here because unique_ptr needs the full http_client type to delete it, and the header
// merely declares that class.
WinProxyDetector::~WinProxyDetector() = default;

std::shared_ptr<Proxy> WinProxyDetector::doDetect(const std::string& url) {
  std::u16string target = wide(url);
  // Thrown outside the try block below, so this error reaches the caller instead of ending as a
  // null result.
  if (utf8(target) != url) throw std::range_error("bad conversion");  // malformed UTF-8 does not round-trip
  // Must be set before the handlers run: readUserSettings and proxyForUrl read the address from
  // here, not from a parameter.
  target_ = std::move(target);
  std::shared_ptr<Proxy> result;
  try {
    auto [kind, text] = readUserSettings();
    auto handler = handlers_.find(kind);
    if (handler == handlers_.end()) fail(noHandler);
    result = handler->second(text);
  } catch (const std::exception& error) {
    int code = leadingCode(error.what());
    // Finding no script is an ordinary outcome of automatic discovery, so it gets a debug line and
    // not a warning.
    if (code == autoDetectionFailed) {
      if (log_->is_enabled(logger::debug)) log_->debug("No proxy detected");
    } else if (log_->is_enabled(logger::warning)) {
      log_->warning("Error detecting proxy using ", rest::maskUrl(url), ", ", proxyErrorText(code));
    }
    result.reset();
  }
  return result;
}

std::pair<int, std::u16string> WinProxyDetector::readUserSettings() {
  std::string target = utf8(target_);
  auto schemeEnd = target.find("://");
  std::string scheme = schemeEnd == std::string::npos ? "" : lowerAscii(target.substr(0, schemeEnd));
  platform::InternetSettings settings = platform::readInternetSettings(registry_, scheme);
  if (settings.autoConfigUrl) {
    if (log_->is_enabled(logger::debug)) log_->debug("Using PAC file at url: ", rest::maskUrl(*settings.autoConfigUrl));
    return {Proxy::autoConfig, wide(*settings.autoConfigUrl)};
  }
  if (settings.proxy) return {Proxy::manual, wide(proxyListEntry(*settings.proxy, "http"))};
  return {settings.autoDetect ? Proxy::autoDetect : Proxy::none, u""};
}

std::shared_ptr<Proxy> WinProxyDetector::useManual(const std::u16string& text) {
  auto proxy = std::make_shared<Proxy>();
  proxy->setKind(Proxy::manual);
  proxy->setUrl(text);
  return proxy;
}

std::shared_ptr<Proxy> WinProxyDetector::useConfigScript(const std::u16string& text) {
  auto proxy = proxyForUrl(text);
  // proxyForUrl serves two kinds and leaves the kind unset; a null result, meaning direct, is
  // passed on untouched.
  if (proxy) proxy->setKind(Proxy::autoConfig);
  return proxy;
}

std::shared_ptr<Proxy> WinProxyDetector::useAutoDetect(const std::u16string&) {
  // findConfigScript in this class ends with autoDetectionFailed, so proxyForUrl is reached only
  // with an override that returns an address.
  auto proxy = proxyForUrl(findConfigScript());
  if (proxy) proxy->setKind(Proxy::autoDetect);
  return proxy;
}

std::shared_ptr<Proxy> WinProxyDetector::useNone(const std::u16string&) { return nullptr; }

std::u16string WinProxyDetector::findConfigScript() {
  // Discovery of a script by DHCP or DNS has no source on this system: nothing is ever found.
  fail(autoDetectionFailed);
}

std::string WinProxyDetector::fetchScript(const std::string& address) {
  try {
    if (!client_) client_ = std::make_unique<rest::http_client>();
    auto request = client_->get(rest::url::fromString(address));
    request->setRetryPolicy(std::make_shared<rest::no_retry_policy>());
    auto response = request->send();
    if (response && response->statusCode() == 200) return response->body();
    if (log_->is_enabled(logger::debug))
      log_->debug("Proxy script download from ", rest::maskUrl(address), " failed: ",
                  response ? std::to_string(response->statusCode()) + " " + response->reasonPhrase() : "no answer");
  } catch (const std::exception& error) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Proxy script download from ", rest::maskUrl(address), " failed: ", error.what());
  }
  // Reached after an exception, a missing response or a status other than 200. It stands after the
  // catch block, which would otherwise swallow the code.
  fail(scriptDownloadFailed);
}

std::shared_ptr<Proxy> WinProxyDetector::proxyForUrl(const std::u16string& scriptAddress) {
  const std::string address = utf8(scriptAddress);
  std::string scheme;
  std::string targetHost;
  // Parse errors carry no leading number and would be logged as unexpected, so they are turned
  // into invalidUrl here.
  try {
    scheme = lowerAscii(rest::url::fromString(address).scheme());
    targetHost = rest::url::fromString(utf8(target_)).host();
  } catch (const std::exception&) {
    fail(invalidUrl);
  }
  // Checked outside the try block, whose catch would replace this code with invalidUrl.
  if (scheme != "http" && scheme != "https") fail(unrecognizedScheme);

  const std::string script = fetchScript(address);
  std::string answer;
  try {
    answer = platform::runProxyScript(script, utf8(target_), targetHost, scriptServices_);
  } catch (const platform::ProxyScriptTimeout& error) {
    if (log_->is_enabled(logger::warning)) log_->warning("Proxy script from ", rest::maskUrl(address), ": ", error.what());
    fail(scriptError);
  } catch (const platform::ProxyScriptError& error) {
    if (log_->is_enabled(logger::debug)) log_->debug("Proxy script from ", rest::maskUrl(address), " failed: ", error.what());
    fail(scriptError);
  }
  std::string first = firstProxyOf(answer);
  if (first.empty()) return nullptr;
  auto proxy = std::make_shared<Proxy>();
  proxy->setUrl(wide(first));
  return proxy;
}

}  // namespace Proxy
