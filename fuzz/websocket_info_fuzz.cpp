// The page's interactive request as the messaging provider applies it to the browser websocket server
// (the "websocket" provider's "providerinfo": port range and service host).
//
// Input: the decoded payload of an interactive request.
//
// Properties:
// - applying it never throws, and each log line is one line;
// - at most one port range and one service host reach the server per request;
// - a port range that reaches the server holds only ports of the unprivileged window, at most the cap;
// - a service host that reaches the server is a loopback host with an optional port and nothing else,
//   as an independent reading here tells: "localhost", four decimal numbers 0-255 starting with 127,
//   or "[::1]" (also written out in full), then nothing or ":" and a port 1-65535.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "messaging/IBrowserListener.h"
#include "messaging/MsgProvider.h"
#include "modules/base/ServiceContainer.h"

namespace {

struct RecordingListener : IBrowserListener {
  void setVerifiedConnectionHandler(verified_handler) override {}
  void setPortRange(const WSBrowserPortRange& range) override { ranges.push_back(range); }
  void setServiceUrl(const std::string& host) override { hosts.push_back(host); }
  std::vector<WSBrowserPortRange> ranges;
  std::vector<std::string> hosts;
};

bool isDecimal(const std::string& text, std::size_t maxDigits, unsigned long lowest, unsigned long highest) {
  if (text.empty() || text.size() > maxDigits || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  return value >= lowest && value <= highest;
}

bool isLoopbackIpv4(const std::string& host) {
  std::vector<std::string> parts(1);
  for (char c : host) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 4) return false;
  for (const std::string& part : parts)
    if (!isDecimal(part, 3, 0, 255)) return false;
  return std::stoul(parts[0]) == 127;
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool loopbackWithOptionalPort(const std::string& text) {
  std::string host = lowered(text);
  for (const std::string v6 : {"[::1]", "[0:0:0:0:0:0:0:1]"}) {
    if (host.rfind(v6, 0) != 0) continue;
    if (host.size() == v6.size()) return true;
    return host[v6.size()] == ':' && isDecimal(host.substr(v6.size() + 1), 5, 1, 65535);
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    if (!isDecimal(host.substr(colon + 1), 5, 1, 65535)) return false;
    host = host.substr(0, colon);
  }
  return host == "localhost" || isLoopbackIpv4(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RecordingListener& listener = *[] {
    auto* made = new RecordingListener;  // never destroyed: registered for the process's life
    ServiceContainer::registerInstance<IBrowserListener>(made);
    for (const char* name : {"MsgProvider", "ServiceConfigSet", "ServiceConfig", "WSBrowserPortRange"})
      logger::get_logger(name)->set_level(logger::trace);
    return made;
  }();
  static MsgProvider& provider = *new MsgProvider;
  static fuzz::LogLines& log = fuzz::LogLines::get();
  listener.ranges.clear();
  listener.hosts.clear();
  log.clear();

  provider.onWebsocketInfo(std::string(reinterpret_cast<const char*>(data), size));

  FUZZ_CHECK(listener.ranges.size() <= 1 && listener.hosts.size() <= 1);
  for (const WSBrowserPortRange& range : listener.ranges) {
    FUZZ_CHECK(range.getPorts().size() <= WSBrowserPortRange::kMaxPorts);
    for (std::uint16_t port : range.getPorts()) FUZZ_CHECK(port >= WSBrowserPortRange::kLowestPort);
  }
  for (const std::string& host : listener.hosts) FUZZ_CHECK(loopbackWithOptionalPort(host));
  for (const std::string& line : log.lines()) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  return 0;
}
