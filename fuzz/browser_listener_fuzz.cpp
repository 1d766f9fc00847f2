// The browser server's handlers as pages drive them: opening requests with the page's Host and Origin
// headers, text and binary frames (the session handshake, then the session's own frames) and closes,
// on several websockets at once, some never opened or closed already, and time passing between them.
// What the server sends and the closes it queues go to a recording endpoint; the server's threads
// never run, its clock is the target's own, and the target runs the websocket thread's pass.
//
// Properties:
// - an opening request is admitted exactly when its host is this machine's loopback, its origin an
//   allowed one and either fewer than the limit of pages hold a session (are not CLOSED) or one of
//   them is not active (no message either way after its session started, within the active window);
//   at the limit exactly the page idle the longest (since its last such message, else its opening)
//   is marked CLOSED and gets one close, 1001 "session replaced", and no other page changes; the first
//   refusal of each cause in a run is a warning line;
// - a pass of the websocket thread marks CLOSED, with one close 1001 "session not started", exactly
//   the pages whose session has not started within the session start limit of their opening;
// - the server queues closes for no other reason here than these and a failed handshake;
// - the server holds exactly the websockets admitted and not yet closed, and sends only to them;
// - one answer per Ack: a websocket gets one frame (the session-active one, a line of JSON ending in a
//   line feed) exactly when its Ack moved it to ACK_SENT, and nothing on any other frame; a binary
//   frame or a frame of an unknown websocket changes nothing and is a warning line;
// - no two live websockets hold one session id;
// - the verified-connection handler gets a websocket's own connection exactly when its AckAckAck
//   moved it to ESTABLISHED, once; only an established connection relays frames, each exactly as it
//   came;
// - every log line is one line and none shows the key of the page's encryption information.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "fuzz/FuzzBrowserServer.h"
#include "fuzz/FuzzSupport.h"
#include "userlib/browser/BrowserUpgradeCheck.h"
#include "userlib/browser/WSBrowserConnection.h"

namespace {

using State = BrowserSessionState;
using Handle = fuzz::BrowserServer::Handle;
using Server = fuzz::BrowserServer;
const auto& kAllowed = Server::kAllowed;

constexpr std::size_t kLimit = 3;
constexpr const char* kSecret = "fzKeyOfThePage0451";
const char* const kOrigins[] = {"https://portal.example.com", "https://a.example.com",  "HTTPS://PORTAL.EXAMPLE.COM:443",
                                "http://127.0.0.1:8080",      "https://evil.example.org", "null",
                                "https://example.com.evil",   ""};
const char* const kHosts[] = {"localhost", "127.0.0.1:9443", "[::1]:9443", "LOCALHOST:1", "portal.example.com", "", "127.0.0.1.evil"};
const char* const kSessionIds[] = {"s-1", "s-2", "s-1\n"};

std::string jsonText(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, Json::Value(text));
}

bool jsonLine(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors) && value.isObject();
}

struct Page {
  std::shared_ptr<int> object = std::make_shared<int>(0);  // stands for the websocket
  Handle handle{object};
  bool open = false;
  // The model of its activity: when it opened, whether and when it last exchanged a message after its
  // session started, and the order of that moment among the run's openings and messages.
  std::chrono::steady_clock::time_point since{};
  bool exchanged = false;
  std::uint64_t order = 0;
  bool verified = false;
  int relayed = 0;
  std::string lastRelayed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server& listener = [] () -> Server& {
    Server& made = Server::get();
    made.setMaxConnections(kLimit);
    return made;
  }();
  listener.now += std::chrono::hours(1);  // every cause's window of the counter has passed
  fuzz::LogLines::get().clear();
  listener.sent.clear();
  listener.closes.clear();
  std::uint64_t order = 0;
  FuzzedDataProvider input(data, size);
  static const BrowserUpgradeCheck check(std::vector<std::string>(std::begin(kAllowed), std::end(kAllowed)));

  std::vector<std::unique_ptr<Page>> pages;
  std::map<std::string, bool> refusedKinds;
  std::map<const void*, std::shared_ptr<IBrowserConnection>> handed;  // by websocket
  bool secretChosen = false;
  Page* verifiedPage = nullptr;
  listener.setVerifiedConnectionHandler([&](std::shared_ptr<IBrowserConnection> connection) {
    FUZZ_CHECK(verifiedPage != nullptr && !verifiedPage->verified);
    FUZZ_CHECK(connection.get() == listener.findConnection(verifiedPage->handle).get());
    verifiedPage->verified = true;
    Page* page = verifiedPage;
    connection->setOnMessage([page](const std::string& text) {
      ++page->relayed;
      page->lastRelayed = text;
    });
    handed[page->object.get()] = std::move(connection);
  });

  auto openCount = [&] {
    std::size_t open = 0;
    for (const auto& page : pages) open += page->open;
    return open;
  };
  auto state = [&](const Page& page) {
    const std::shared_ptr<WSBrowserConnection> found = listener.findConnection(page.handle);
    FUZZ_CHECK(static_cast<bool>(found) == page.open);
    return found ? found->getState() : State::CLOSED;
  };

  for (int step = 0; step < 24 && input.remaining_bytes() > 0; ++step) {
    const int action = input.ConsumeIntegralInRange<int>(0, 6);
    if (action == 6) {  // time passes, and a pass of the websocket thread runs
      listener.now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 40000));
      std::vector<State> before;
      std::vector<std::size_t> closesBefore;
      for (const auto& each : pages) {
        before.push_back(state(*each));
        closesBefore.push_back(listener.closes[each->handle].size());
      }
      listener.sweepConnections();
      for (std::size_t i = 0; i < pages.size(); ++i) {
        Page& each = *pages[i];
        const bool late = each.open && before[i] != State::CLOSED && before[i] != State::ESTABLISHED &&
                          listener.now - each.since >= WSBrowserListener::kDefaultSessionStartLimit;
        FUZZ_CHECK(state(each) == (late ? State::CLOSED : before[i]));
        const std::vector<std::string>& closes = listener.closes[each.handle];
        FUZZ_CHECK(closes.size() == closesBefore[i] + (late ? 1u : 0u));
        if (late) FUZZ_CHECK(closes.back() == "1001 session not started");
      }
      continue;
    }
    if (action == 0 || pages.empty()) {  // an opening request
      if (pages.size() >= 8) continue;
      WSListener::UpgradeRequest request;
      request.host = input.ConsumeBool() ? input.PickValueInArray(kHosts) : input.ConsumeRandomLengthString(24);
      request.origin = input.ConsumeBool() ? input.PickValueInArray(kOrigins) : input.ConsumeRandomLengthString(32);
      secretChosen = secretChosen || request.host.find(kSecret) != std::string::npos ||
                     request.origin.find(kSecret) != std::string::npos;
      pages.push_back(std::make_unique<Page>());
      Page& page = *pages.back();
      const std::size_t linesBefore = fuzz::LogLines::get().lines().size();
      const bool local = BrowserUpgradeCheck::hostIsLocal(request.host);
      const bool allowed = check.originAllowed(request.origin);
      // The model's choice: the held page idle the longest that is not active.
      std::size_t held = 0;
      Page* victim = nullptr;
      std::vector<State> before;
      std::vector<std::size_t> closesBefore;
      for (const auto& each : pages) {
        before.push_back(state(*each));
        closesBefore.push_back(listener.closes[each->handle].size());
        if (!each->open || before.back() == State::CLOSED) continue;
        ++held;
        if (each->exchanged && listener.now - each->since < WSBrowserListener::kDefaultActiveWindow) continue;
        if (victim == nullptr || std::make_pair(each->since, each->order) < std::make_pair(victim->since, victim->order))
          victim = each.get();
      }
      const bool full = held >= kLimit;
      const bool room = !full || victim != nullptr;
      const bool admitted = listener.admitUpgrade(page.handle, request);
      FUZZ_CHECK(admitted == (local && allowed && room));
      const Page* replaced = admitted && full ? victim : nullptr;
      for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
        Page& each = *pages[i];
        FUZZ_CHECK(state(each) == (&each == replaced ? State::CLOSED : before[i]));
        const std::vector<std::string>& closes = listener.closes[each.handle];
        // The server may also close a page that a failed handshake left CLOSED (it serves nothing).
        if (&each == replaced) {
          FUZZ_CHECK(closes.size() == closesBefore[i] + 1 && closes.back() == "1001 session replaced");
        } else if (before[i] != State::CLOSED) {
          FUZZ_CHECK(closes.size() == closesBefore[i]);
        }
      }
      if (admitted) {
        listener.onOpen(page.handle);
        page.open = true;
        page.since = listener.now;
        page.order = ++order;
        FUZZ_CHECK(state(page) == State::AWAITING_ACK);
      } else {
        const std::string kind = !local ? "host" : !allowed ? "origin" : "full";
        if (!refusedKinds[kind]) FUZZ_CHECK(fuzz::LogLines::get().lines().size() > linesBefore);
        refusedKinds[kind] = true;
      }
      continue;
    }

    Page& page = *pages[input.ConsumeIntegralInRange<std::size_t>(0, pages.size() - 1)];
    if (action == 5) {  // the websocket closed
      listener.onClose(page.handle);
      page.open = false;
      FUZZ_CHECK(!listener.findConnection(page.handle));
      continue;
    }

    Server::Message message{1, ""};
    if (action == 1) {
      const std::string id = input.ConsumeBool() ? input.PickValueInArray(kSessionIds) : input.ConsumeRandomLengthString(12);
      const std::string version = input.ConsumeRandomLengthString(6);
      secretChosen = secretChosen || id.find(kSecret) != std::string::npos || version.find(kSecret) != std::string::npos;
      message.payload = "{\"sessionid\":" + jsonText(id) + ",\"apiVersion\":" + jsonText(version) + ",\"provider\":\"websocket\"}";
    } else if (action == 2) {
      message.payload = std::string("{\"type\":\"event\",\"context\":\"ackackack\",\"content\":{\"provider\":\"websocket\",") +
                        "\"encryptionInfo\":{\"key\":\"" + kSecret + "\"}}}";
    } else {
      message.opcode = action == 3 ? 1 : 2;
      message.payload = input.ConsumeRandomLengthString(96);
      secretChosen = secretChosen || message.payload.find(kSecret) != std::string::npos;
    }

    std::vector<State> before;
    std::vector<std::size_t> sentBefore;
    std::vector<std::size_t> closesBefore;
    for (const auto& each : pages) {
      before.push_back(state(*each));
      sentBefore.push_back(listener.sent[each->handle].size());
      closesBefore.push_back(listener.closes[each->handle].size());
    }
    const std::size_t linesBefore = fuzz::LogLines::get().lines().size();
    const int relayedBefore = page.relayed;
    const bool verifiedBefore = page.verified;
    verifiedPage = &page;
    try {
      listener.onMessage(page.handle, message);
    } catch (...) {
      FUZZ_CHECK(!"the server's frame handler threw");
    }
    verifiedPage = nullptr;

    for (std::size_t i = 0; i < pages.size(); ++i) {
      Page& each = *pages[i];
      const State now = state(each);
      const std::vector<std::string>& sent = listener.sent[each.handle];
      const std::size_t added = sent.size() - sentBefore[i];
      const std::size_t closed = listener.closes[each.handle].size() - closesBefore[i];
      if (&each != &page || !each.open || message.opcode != 1) {
        FUZZ_CHECK(now == before[i] && added == 0 && closed == 0);
        continue;
      }
      // A failed handshake closes its own websocket, once.
      FUZZ_CHECK(closed == (before[i] != State::CLOSED && now == State::CLOSED ? 1u : 0u));
      if (before[i] == State::ESTABLISHED) {
        each.exchanged = true;
        each.since = listener.now;
        each.order = ++order;
      }
      const bool acked = before[i] == State::AWAITING_ACK && now == State::ACK_SENT;
      FUZZ_CHECK(added == (acked ? 1u : 0u));
      if (acked) FUZZ_CHECK(jsonLine(sent.back()));
      FUZZ_CHECK(each.verified == (verifiedBefore || (before[i] == State::ACK_SENT && now == State::ESTABLISHED)));
      if (each.relayed != relayedBefore) {
        FUZZ_CHECK(before[i] == State::ESTABLISHED && each.relayed == relayedBefore + 1);
        FUZZ_CHECK(each.lastRelayed == message.payload);
      }
    }
    if (!page.open || message.opcode != 1) {
      FUZZ_CHECK(page.relayed == relayedBefore);
      FUZZ_CHECK(fuzz::LogLines::get().lines().size() > linesBefore);
    }

    std::map<std::string, int> holders;
    for (const auto& each : pages) {
      const std::shared_ptr<WSBrowserConnection> found = listener.findConnection(each->handle);
      if (found && (found->isAckSent() || found->isEstablished())) FUZZ_CHECK(++holders[found->sessionId()] == 1);
    }
    FUZZ_CHECK(listener.connectionCount() == openCount());
  }

  for (const auto& [handle, frames] : listener.sent) {
    bool known = false;
    for (const auto& page : pages) known = known || !(handle.owner_before(page->handle) || page->handle.owner_before(handle));
    FUZZ_CHECK(known || frames.empty());
  }
  for (const auto& page : pages)
    if (page->open) listener.onClose(page->handle);
  FUZZ_CHECK(listener.connectionCount() == 0);
  for (auto& [object, connection] : handed) connection->clearOnMessage();
  handed.clear();
  listener.setVerifiedConnectionHandler(nullptr);

  for (const std::string& line : fuzz::LogLines::get().lines()) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    if (!secretChosen) FUZZ_CHECK(line.find(kSecret) == std::string::npos);
  }
  return 0;
}
