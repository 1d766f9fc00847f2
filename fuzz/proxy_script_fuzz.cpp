// Proxy auto-configuration scripts, run with a short time limit and lookups of this target's own (no
// network).
//
// Input: the script; at its end (where FuzzedDataProvider takes from) the target's URL and host.
//
// Properties: a run ends with the script's answer or a ProxyScriptError (nothing else is thrown, the
// engine never aborts the process), within the time limit and a margin, whatever the script does
// (loops, deep recursion, huge strings, throwing from a catch); lookups see the host texts the script
// passes.

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/ProxyScript.h"

namespace {

const platform::ProxyScriptServices& services() {
  static const platform::ProxyScriptServices stubbed = [] {
    platform::ProxyScriptServices s;
    s.timeLimit = std::chrono::milliseconds(100);
    // A fixed answer per host: resolvable names in 10.0.0.0/8, names starting with "x" unknown, names
    // starting with "t" failing with an exception.
    s.resolve = [](const std::string& host) -> std::string {
      if (!host.empty() && host[0] == 't') throw std::runtime_error("lookup failed");
      if (host.empty() || host[0] == 'x') return "";
      const auto sum = static_cast<unsigned>(std::hash<std::string>()(host));
      return "10." + std::to_string(sum % 256) + "." + std::to_string(sum / 256 % 256) + "." + std::to_string(sum / 65536 % 256);
    };
    s.myAddress = [] { return std::string("192.0.2.10"); };
    return s;
  }();
  return stubbed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string host = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 24));
  const std::string url = "https://" + host + "/" + input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  const std::string script = input.ConsumeRemainingBytesAsString();
  const auto started = std::chrono::steady_clock::now();
  try {
    (void)platform::runProxyScript(script, url, host, services());
  } catch (const platform::ProxyScriptError&) {
  }
  // The limit, plus what one uninterrupted step may take under the sanitizers.
  FUZZ_CHECK(std::chrono::steady_clock::now() - started < services().timeLimit + std::chrono::seconds(3));
  return 0;
}
