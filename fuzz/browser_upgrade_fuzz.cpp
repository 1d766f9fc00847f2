// The browser server's checks of an opening request: allowed origins from the configuration, the
// Origin and Host headers from the page. Nothing throws; an admitted origin is visible ASCII of the
// form scheme://host[:port] and stays admitted in other letter case and with the scheme's default port
// written out; an allowed entry without "*" admits itself exactly when it was taken; an admitted host
// is localhost or a loopback address, and stays admitted with a port added.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "userlib/browser/BrowserUpgradeCheck.h"

namespace {

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool visible(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> entries;
  const int count = input.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) entries.push_back(input.ConsumeRandomLengthString(48));
  const std::string origin = input.ConsumeRandomLengthString(64);
  const std::string host = input.ConsumeRemainingBytesAsString();

  std::vector<std::string> refused;
  const BrowserUpgradeCheck check(entries, &refused);
  FUZZ_CHECK(refused.size() <= entries.size());

  if (check.originAllowed(origin)) {
    FUZZ_CHECK(visible(origin));
    const std::size_t separator = origin.find("://");
    FUZZ_CHECK(separator != std::string::npos && separator > 0);
    FUZZ_CHECK(origin.find_first_of("/?#@", separator + 3) == std::string::npos);
    FUZZ_CHECK(check.originAllowed(upper(origin)));
    const std::string scheme = upper(origin.substr(0, separator));
    const bool hasPort = origin.find(':', origin.rfind(']') == std::string::npos ? separator + 3 : origin.rfind(']')) != std::string::npos;
    if (!hasPort && scheme == "HTTPS") FUZZ_CHECK(check.originAllowed(origin + ":443"));
    if (!hasPort && scheme == "HTTP") FUZZ_CHECK(check.originAllowed(origin + ":80"));
  }
  for (const std::string& entry : entries) {
    if (entry.find('*') != std::string::npos) continue;
    bool taken = true;
    for (const std::string& gone : refused) taken = taken && gone != entry;
    FUZZ_CHECK(check.originAllowed(entry) == taken);
  }

  if (BrowserUpgradeCheck::hostIsLocal(host)) {
    FUZZ_CHECK(visible(host));
    const std::string name = upper(host);
    FUZZ_CHECK(name.rfind("LOCALHOST", 0) == 0 || name.rfind("127.", 0) == 0 || name.rfind("[", 0) == 0);
    const bool hasPort = host.find(':', host.rfind(']') == std::string::npos ? 0 : host.rfind(']')) != std::string::npos;
    if (!hasPort) FUZZ_CHECK(BrowserUpgradeCheck::hostIsLocal(host + ":8443"));
  }
  return 0;
}
