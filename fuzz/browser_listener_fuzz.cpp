// The browser server's handlers as pages drive them: opening requests with the page's Host and Origin
// headers, text and binary frames (the session handshake, then the session's own frames) and closes,
// on several websockets at once, some never opened or closed already. What the server sends goes to
// a recording endpoint; the server's threads never run, its repeated-line counter runs on a clock of
// the target's own.
//
// Properties:
// - an opening request is admitted exactly when its host is this machine's loopback, its origin an
//   allowed one and fewer than the limit of pages are connected; the first refusal of each cause in a
//   run is a warning line;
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
    const int action = input.ConsumeIntegralInRange<int>(0, 5);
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
      const bool room = openCount() < kLimit;
      const bool admitted = listener.admitUpgrade(page.handle, request);
      FUZZ_CHECK(admitted == (local && allowed && room));
      if (admitted) {
        listener.onOpen(page.handle);
        page.open = true;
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
    for (const auto& each : pages) {
      before.push_back(state(*each));
      sentBefore.push_back(listener.sent[each->handle].size());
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
      if (&each != &page || !each.open || message.opcode != 1) {
        FUZZ_CHECK(now == before[i] && added == 0);
        continue;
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
