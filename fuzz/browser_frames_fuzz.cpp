// Frame sequences from a web page to a browser connection, mixed with closes from the server's side
// and with session claims that fail: nothing leaves onMessage, the state moves only along the
// handshake's table (AWAITING_ACK -> ACK_SENT -> ESTABLISHED, any -> CLOSED) and CLOSED stays final
// with nothing sent, relayed or called back after it, the session-active frame goes out at most once
// and only with the move to ACK_SENT, the session is established at most once, and every log line is
// one line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "tests/userlib/browser/FakeBrowserEndpoint.h"
#include "userlib/browser/WSBrowserConnection.h"

namespace {

using State = BrowserSessionState;

std::string jsonText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      quoted += ' ';
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

bool allowed(State from, State to) {
  if (from == to || to == State::CLOSED) return true;
  return (from == State::AWAITING_ACK && to == State::ACK_SENT) || (from == State::ACK_SENT && to == State::ESTABLISHED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    logger::get_logger("WSBrowserConnection")->set_level(logger::trace);
    return true;
  }();
  (void)configured;
  fuzz::LogLines::get().clear();
  FuzzedDataProvider input(data, size);

  auto endpoint = std::make_shared<FakeBrowserEndpoint>();
  const WSBrowserConnection::Handle handle = endpoint->newHandle();
  auto connection = std::make_shared<WSBrowserConnection>(endpoint, handle);
  int established = 0;
  int errors = 0;
  int relayed = 0;
  const bool throwing = input.ConsumeBool();
  const bool claims = input.ConsumeBool();
  connection->setOnEstablished([&](const WSBrowserConnection::Handle&) {
    ++established;
    connection->clearOnEstablished();
    connection->clearOnError();
  });
  connection->setOnError([&](const WSBrowserConnection::Handle&) { ++errors; });
  connection->setOnMessage([&](const std::string&) {
    ++relayed;
    if (throwing) throw std::runtime_error("refused\r\nby the session");
  });
  if (claims) connection->setSessionClaim([&](const std::string& id) { return id.size() % 2 == 0; });

  State state = State::AWAITING_ACK;
  for (int step = 0; step < 12 && input.remaining_bytes() > 0; ++step) {
    const std::size_t sentBefore = endpoint->sent(handle).size();
    const std::size_t closesBefore = endpoint->closes(handle).size();
    const int establishedBefore = established;
    const int errorsBefore = errors;
    const int relayedBefore = relayed;
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // an Ack with the page's own texts
        const std::string id = input.ConsumeRandomLengthString(16);
        const std::string version = input.ConsumeRandomLengthString(8);
        try {
          connection->onMessage("{\"sessionid\":" + jsonText(id) + ",\"apiVersion\":" + jsonText(version) +
                                ",\"provider\":\"websocket\"}");
        } catch (...) {
          FUZZ_CHECK(!"onMessage threw");
        }
        break;
      }
      case 1:  // an AckAckAck around the page's content
        try {
          connection->onMessage("{\"type\":\"event\",\"content\":" + input.ConsumeRandomLengthString(64) + "}");
        } catch (...) {
          FUZZ_CHECK(!"onMessage threw");
        }
        break;
      case 2:
        connection->markClosed();
        break;
      default:
        try {
          connection->onMessage(input.ConsumeRandomLengthString(128));
        } catch (...) {
          FUZZ_CHECK(!"onMessage threw");
        }
    }
    const State now = connection->getState();
    FUZZ_CHECK(allowed(state, now));
    const std::size_t sent = endpoint->sent(handle).size() - sentBefore;
    if (state == State::CLOSED) {
      FUZZ_CHECK(now == State::CLOSED);
      FUZZ_CHECK(sent == 0);
      FUZZ_CHECK(endpoint->closes(handle).size() == closesBefore);
      FUZZ_CHECK(established == establishedBefore && errors == errorsBefore && relayed == relayedBefore);
    }
    // The session-active frame: exactly with the step out of AWAITING_ACK into ACK_SENT.
    FUZZ_CHECK(sent == ((state == State::AWAITING_ACK && now == State::ACK_SENT) ? 1u : 0u));
    FUZZ_CHECK(established == establishedBefore + ((state == State::ACK_SENT && now == State::ESTABLISHED) ? 1 : 0));
    if (relayed != relayedBefore) FUZZ_CHECK(state == State::ESTABLISHED);
    state = now;
  }
  FUZZ_CHECK(established <= 1);
  FUZZ_CHECK(errors <= 1);
  FUZZ_CHECK(endpoint->closes(handle).size() <= 1);
  for (const std::string& line : fuzz::LogLines::get().lines()) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  return 0;
}
