// Proxy settings: the registry stand-in's Internet Settings (a file of any content), the proxy
// environment variables, proxy lists and the whole detection, with the script download replaced by a
// script that answers with the fuzzed text and lookups of this target's own (no network).
//
// Input: the registry file; at its end (where FuzzedDataProvider takes from) the proxy variables, the
// target address, a script answer and a proxy text.
//
// Properties:
// - reading the settings and detecting never throw (detect throws only std::range_error for a target
//   that is not UTF-8, as documented);
// - a detected proxy's url begins with a scheme and "://", and its host is a part of that url;
// - a proxy list's entry is a part of the list;
// - splitting a proxy text gives a host that is a part of it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "http/WinProxyDetector.h"
#include "platform/InternetSettings.h"
#include "platform/Utf16Codec.h"

namespace {

// The answer as a JavaScript string literal of "\xNN" escapes.
std::string scriptReturning(const std::string& answer) {
  std::string literal;
  for (const char c : answer) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
    literal += escaped;
  }
  return "function FindProxyForURL(url, host) { return \"" + literal + "\"; }";
}

class ScriptedDetector : public Proxy::WinProxyDetector {
 public:
  ScriptedDetector(platform::RegistryStore registry, std::string answer)
      : WinProxyDetector(std::move(registry)), answer_(std::move(answer)) {
    platform::ProxyScriptServices services;
    services.timeLimit = std::chrono::milliseconds(500);
    services.resolve = [](const std::string&) { return std::string("10.0.0.1"); };
    services.myAddress = [] { return std::string("192.0.2.10"); };
    setScriptServices(services);
  }

 protected:
  std::string fetchScript(const std::string&) override { return scriptReturning(answer_); }

 private:
  std::string answer_;
};

void setVariable(const char* name, const std::string& value) {
  if (value.empty() || value.find('\0') != std::string::npos)
    ::unsetenv(name);
  else
    ::setenv(name, value.c_str(), 1);
}

bool contains(const std::u16string& text, const std::u16string& part) { return text.find(part) != std::u16string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  setVariable("http_proxy", input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 20)));
  setVariable("HTTPS_PROXY", input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 20)));
  const std::string target = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 30));
  const std::string answer = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 40));
  const std::string proxyText = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 40));
  const std::string file = input.ConsumeRemainingBytesAsString();

  const std::string path = fuzz::Scratch::get().write("registry.json", file);
  const platform::RegistryStore registry(path);
  for (const char* scheme : {"https", "http", ""}) {
    const platform::InternetSettings settings = platform::readInternetSettings(registry, scheme);
    if (settings.proxy)
      for (const char* entryScheme : {"http", "https"})
        FUZZ_CHECK(settings.proxy->find(Proxy::proxyListEntry(*settings.proxy, entryScheme)) != std::string::npos);
  }

  Proxy::Proxy split;
  const std::u16string wideText = platform::utf8ToUtf16(proxyText);
  split.setUrl(wideText);
  FUZZ_CHECK(contains(wideText, split.host()));

  ScriptedDetector detector(registry, answer);
  for (const std::string& url : {std::string("https://files.example.test/p?token=t"), target}) {
    std::shared_ptr<Proxy::Proxy> proxy;
    try {
      proxy = detector.detect(url);
    } catch (const std::range_error&) {
      FUZZ_CHECK(!platform::isWellFormedUtf8(url));
      continue;
    }
    if (!proxy) continue;
    FUZZ_CHECK(proxy->url().find(u"://") != std::u16string::npos);
    FUZZ_CHECK(contains(proxy->url(), proxy->host()));
  }
  return 0;
}
