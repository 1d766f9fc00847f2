// The watchdog's link to the transfer client (WSWatchdogConnector with its dispatcher and command
// channel, as the watchdog makes them) against a stand-in client of this target on 127.0.0.1 (mutual
// TLS with the link's certificate, a free port) that the input drives: texts of any bytes, frames of
// the link's own types with the input's values, and cuts of the link, each followed by the redial.
//
// Properties:
// - the link-closed callback runs exactly once for each cut of an open link, never for anything else;
// - after each cut the connector dials again and begins exactly one new session, so the client sees
//   one "begin_session" per connection;
// - the quit callback runs once when a "system_status" frame with the status "shut_down" was sent (the
//   run ends there), never otherwise;
// - "Connected to the TessarinClient" is written at most once in the connector's life;
// - stop returns, and every log line is one line.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "fuzz/FuzzSupport.h"
#include "tests/support/PollUntil.h"
#include "tests/watchdog/StandInClient.h"
#include "watchdog/TransferTracker.h"
#include "watchdog/WSWatchdogMessageDispatcher.h"
#include "watchdog/WatchdogRemoteCmdChannel.h"

namespace {

using namespace std::chrono_literals;
using watchdog_test::StandInClient;

std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::addLibFuzzerOptions(argc, argv, {"-detect_leaks=0", "-entropic=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static watchdog_test::LinkFolder* folder = new watchdog_test::LinkFolder;
  static const bool levels = [] {
    for (const char* name : {"WSConnector", "WSWatchdogConnector", "WSWatchdogMessageDispatcher",
                             "WSConnectorMessageDispatcher", "CmdChannel"})
      logger::get_logger(name)->set_level(logger::trace);
    return true;
  }();
  (void)levels;
  fuzz::LogLines& log = fuzz::LogLines::get();
  log.clear();
  FuzzedDataProvider input(data, size);

  StandInClient client;
  auto tracker = std::make_shared<TransferTracker>();
  auto link = std::make_shared<WSWatchdogMessageDispatcher>(folder->environment);
  link->connector()->setRetryPause(20ms);
  link->configure(client.port(), "http://127.0.0.1:9/analytics");
  link->setTransferEventHandler(tracker);
  auto channel = std::make_shared<WatchdogRemoteCmdChannel>(link, 30, 10ms);
  channel->initialize();
  channel->start();
  link->setCommandChannel(channel);
  std::atomic<int> quits{0}, closes{0};
  link->setQuitCallback([&] { ++quits; });
  link->setLinkClosedCallback([&] { ++closes; });
  link->start();
  const auto inSession = [&] { return pollUntil([&] { return link->connector()->getStatus() == SESSION_IN_PROGRESS; }, 30s); };
  FUZZ_CHECK(inSession());

  int cuts = 0;
  bool shutDownSent = false;
  for (int step = 0; step < 6 && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange(0, 4)) {
      case 0: client.sendText(input.ConsumeRandomLengthString(80)); break;
      case 1: {
        const std::string status = input.ConsumeBool() ? "shut_down" : input.ConsumeRandomLengthString(12);
        client.send(StandInClient::systemStatus(status));
        if (status == "shut_down") {
          // The user's shutdown: the quit callback once, and the link is not redialled for it.
          shutDownSent = true;
          FUZZ_CHECK(pollUntil([&] { return quits.load() == 1; }, 30s));
          step = 6;
        }
        break;
      }
      case 2:
        client.send(StandInClient::transferEvent(input.ConsumeRandomLengthString(8), input.ConsumeRandomLengthString(8),
                                                 input.ConsumeIntegral<std::uint8_t>(), input.ConsumeBool() ? "API" : "AD"));
        break;
      case 3: {
        Json::Value frame;
        frame["type"] = input.ConsumeBool() ? "rmtcmd" : "rmtresp";
        frame["payload"] = input.ConsumeRandomLengthString(40);
        client.send(frame);
        break;
      }
      default: {
        // A cut of the open link: the callback once, then a redial and a session of its own.
        const int opens = client.server().opens();
        client.closeAll();
        ++cuts;
        FUZZ_CHECK(pollUntil([&] { return closes.load() == cuts; }, 30s));
        FUZZ_CHECK(pollUntil([&] { return client.server().opens() > opens; }, 30s));
        FUZZ_CHECK(inSession());
      }
    }
  }
  link->stop();
  channel->stop();
  FUZZ_CHECK(closes.load() == cuts);
  FUZZ_CHECK(client.frames("begin_session").size() == static_cast<std::size_t>(client.server().opens()));
  FUZZ_CHECK(quits.load() == (shutDownSent ? 1 : 0));
  const std::vector<std::string> lines = log.lines();
  FUZZ_CHECK(count(lines, "[WSWatchdogConnector-INFO] Connected to the TessarinClient") <= 1);
  for (const std::string& line : lines) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  return 0;
}
