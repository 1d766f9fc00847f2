// A web page's whole session with the user process, from its first frame: the opening request, the
// session handshake (Ack, then AckAckAck with the page's encryption information: the right key, no
// encryption, a key of another length or whatever the fuzzer writes), then the page's requests (its
// own context or another, requests or other types, encrypted or in the clear) and raw frames, and
// the websocket's close, through the browser server, the messaging provider, its session service and
// the session's channel stack. A context handler answers each request it gets at once.
//
// Properties:
// - one answer per request: a request of the subscribed context that the session can read (encrypted
//   with the page's key; when the page asked for no encryption, any: its content is not read) reaches
//   the handler once, named by the page's session id, and its answer goes back to the page on the same
//   websocket as exactly one frame, with the request's message id; no other frame reaches the handler
//   (the fuzzer's own encryption information and frames are not modelled beyond that);
// - a session whose start failed (a key of the wrong length, the page's or the fuzzer's) serves
//   nothing: no frame of the page reaches the handler, whatever it holds, and nothing goes to the page
//   after the handshake;
// - the answer's content goes in the clear only when the page asked for no encryption;
// - the session's end is announced (SESSION_TIMEOUT) at most once, for the page's session id;
// - every log line is one line and none shows the page's key or the content of a request or answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "fuzz/FuzzBrowserServer.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/Message.h"
#include "messaging/MessageEncryptor.h"
#include "messaging/MessageTransformer.h"
#include "messaging/MsgProvider.h"
#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandKeys.h"
#include "tests/support/RecordingEventNotifier.h"

namespace {

using Server = fuzz::BrowserServer;

// The 32 bytes 0x00 to 0x1f and the 16 bytes 0x00 to 0x0f, as the page sends keys (Base64).
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kPageMark = "fzPageContent77";
constexpr const char* kAnswerMark = "fzAnswerContent88";
const char* const kSessionIds[] = {"s-1", "page-session-2", "s\n3"};

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool parse(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// What the context handler got, and the answers it made. Shared with the handler, which a channel's
// delivery worker may still be leaving when the input ends.
struct Handled {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MessagingService::SessionMessage> requests;
  std::size_t answered = 0;
  std::size_t answering = 0;  // handler calls between their record and their answer
  bool closed = false;        // the input is ending: no handler answers any more

  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded only so that a lost request is a finding, not a hang; a delivery takes microseconds.
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return answered >= count; });
  }
};

enum class Mode { Aes, None, ShortKey, Fuzzed };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& listener = Server::get();
  static RecordingEventNotifier* notifier = [] {
    auto* made = new RecordingEventNotifier;  // never destroyed: sessions' workers may publish late
    ServiceContainer::registerInstance<IEventNotifier>(made);
    for (const char* name : {"MsgProvider", "MessagingSessionService", "WebSocketSession", "WebSocketChannel"})
      logger::get_logger(name)->set_level(logger::trace);
    return made;
  }();
  {
    std::lock_guard<std::mutex> lock(notifier->mutex);
    notifier->published.clear();
  }
  listener.now += std::chrono::hours(1);
  fuzz::LogLines::get().clear();
  listener.sent.clear();
  FuzzedDataProvider input(data, size);

  const auto shared = std::make_shared<Handled>();
  Handled& handled = *shared;
  bool chosenMarks = false;  // the fuzzer wrote a mark or the key itself into a text that is logged
  auto provider = std::make_unique<MsgProvider>();
  provider->initialize();
  provider->subscribe("upload", [shared, &provider](const MessagingService::SessionMessage& request) {
    Handled& record = *shared;
    MessagingService::SessionMessage answer;
    answer.session = request.session;
    answer.context = request.context;
    answer.messageid = request.messageid;
    answer.type = "response";
    answer.originator = "tessarin-app";
    answer.content = std::string("{\"answer\":\"") + kAnswerMark + "\"}";
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      record.requests.push_back(request);
      if (record.closed) return;
      ++record.answering;
    }
    provider->publish(answer);
    std::lock_guard<std::mutex> lock(record.mutex);
    ++record.answered;
    --record.answering;
    record.changed.notify_all();
  });
  listener.setVerifiedConnectionHandler([&](std::shared_ptr<IBrowserConnection> connection) {
    provider->onNewBrowserConnection(connection);
  });

  // The page's opening request and its Ack.
  auto websocket = std::make_shared<int>(0);
  const Server::Handle handle{websocket};
  WSListener::UpgradeRequest request{"127.0.0.1:9443", Server::kAllowed[0]};
  FUZZ_CHECK(listener.admitUpgrade(handle, request));
  listener.onOpen(handle);
  const std::string chosenId = input.ConsumeBool() ? input.PickValueInArray(kSessionIds) : input.ConsumeRandomLengthString(12);
  for (const char* mark : {kPageMark, kAnswerMark, kKey32}) chosenMarks = chosenMarks || chosenId.find(mark) != std::string::npos;
  Json::Value ack(Json::objectValue);
  ack["sessionid"] = chosenId;
  ack["apiVersion"] = "1.6";
  ack["provider"] = "websocket";
  listener.onMessage(handle, {1, compact(ack)});
  const std::shared_ptr<WSBrowserConnection> connection = listener.findConnection(handle);
  FUZZ_CHECK(connection && connection->isAckSent());
  FUZZ_CHECK(listener.sent[handle].size() == 1);
  // The JSON writer may spell bytes that are no UTF-8 otherwise; the session's id is the one it read.
  const std::string sessionId = connection->sessionId();
  if (fuzz::validUtf8(chosenId)) FUZZ_CHECK(sessionId == chosenId);

  // The AckAckAck with the page's encryption information.
  const Mode mode = static_cast<Mode>(input.ConsumeIntegralInRange<int>(0, 3));
  Json::Value content(Json::objectValue);
  content["provider"] = "websocket";
  Json::Value& encryption = content["encryptionInfo"];
  if (mode == Mode::Fuzzed) {
    const std::string text = input.ConsumeRandomLengthString(96);
    chosenMarks = text.find(kPageMark) != std::string::npos || text.find(kAnswerMark) != std::string::npos;
    if (!parse(text, encryption) || !(encryption.isObject() || encryption.isNull())) encryption = Json::Value();
  } else {
    encryption["encryptionMode"].append(mode == Mode::None ? "NONE" : "AES-256-CBC");
    encryption["symmetricKey"] = mode == Mode::ShortKey ? kKey16 : kKey32;
  }
  Json::Value ackAckAck(Json::objectValue);
  ackAckAck["type"] = "event";
  ackAckAck["context"] = "ackackack";
  ackAckAck["content"] = content;
  listener.onMessage(handle, {1, compact(ackAckAck)});
  FUZZ_CHECK(connection->isEstablished() || connection->isClosed());
  // A session serves the page only with a key it can use, or with no encryption.
  const bool serving = connection->isEstablished() && (mode == Mode::Aes || mode == Mode::None);
  const std::size_t handshakeFrames = listener.sent[handle].size();

  std::set<std::string> expected;    // message ids of the requests the session can read
  std::set<std::string> candidates;  // and of every request of the subscribed context
  bool rawRequest = false;           // a frame of the fuzzer's making may have been a request
  bool open = true;
  for (int step = 0; step < 16 && open && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1: {  // a request built as pages build them
        messaging::message page;
        page.type = input.ConsumeBool() ? "request" : input.PickValueInArray({"response", "event", "Request"});
        page.context = input.ConsumeBool() ? "upload" : input.PickValueInArray({"download", "Upload", ""});
        page.originator = input.ConsumeBool() ? "page-1" : input.ConsumeRandomLengthString(8);
        page.messageid = "m-" + std::to_string(step);
        const std::string chosen = input.ConsumeRandomLengthString(32);
        page.content = compact(Json::Value(std::string(kPageMark) + chosen));
        chosenMarks = chosenMarks || page.originator.find(kPageMark) != std::string::npos ||
                      page.originator.find(kAnswerMark) != std::string::npos || page.originator.find(kKey32) != std::string::npos;
        const bool encrypt = input.ConsumeBool();
        if (encrypt) {
          messaging::message_encryptor encryptor(kKey32);
          encryptor.set_mode(messaging::message_transformer::MODE_AES_256_CBC);
          page = encryptor.apply(page);
        }
        const std::size_t answeredBefore = [&] {
          std::lock_guard<std::mutex> lock(handled.mutex);
          return handled.answered;
        }();
        const std::size_t sentBefore = listener.sent[handle].size();
        listener.onMessage(handle, {1, compact(page.to_json())});
        if (page.type == "request" && page.context == "upload") candidates.insert("m-" + std::to_string(step));
        const bool readable = serving && page.type == "request" && page.context == "upload" &&
                              (encrypt || mode == Mode::None);
        if (!readable) break;
        expected.insert("m-" + std::to_string(step));
        FUZZ_CHECK(handled.waitFor(answeredBefore + 1));
        // The answer went out before the handler returned: one frame, of this request.
        const std::vector<std::string>& sent = listener.sent[handle];
        FUZZ_CHECK(sent.size() == sentBefore + 1);
        Json::Value wire;
        FUZZ_CHECK(parse(sent.back(), wire) && wire.isObject());
        messaging::message answer;
        answer.populate(wire);
        FUZZ_CHECK(answer.messageid == "m-" + std::to_string(step));
        FUZZ_CHECK((sent.back().find(kAnswerMark) != std::string::npos) == (mode == Mode::None));
        break;
      }
      case 2: {  // a frame of the page's own making
        const std::string text = input.ConsumeRandomLengthString(128);
        chosenMarks = chosenMarks || text.find(kPageMark) != std::string::npos || text.find(kAnswerMark) != std::string::npos ||
                      text.find(kKey32) != std::string::npos;
        const int opcode = input.ConsumeBool() ? 1 : 2;
        rawRequest = rawRequest || (opcode == 1 && text.find("request") != std::string::npos);
        listener.onMessage(handle, {opcode, text});
        break;
      }
      default:  // the page closes its websocket
        listener.onClose(handle);
        open = false;
    }
  }
  if (open) listener.onClose(handle);
  FUZZ_CHECK(listener.connectionCount() == 0);

  // No handler answers from here on, and none is answering: a publish under way would hold its session,
  // whose last release then falls to a thread of its own, past the provider's end.
  {
    std::unique_lock<std::mutex> lock(handled.mutex);
    handled.closed = true;
    handled.changed.wait(lock, [&] { return handled.answering == 0; });
  }
  // Joins the sessions' workers: every delivery and presence event has run when it returns.
  provider->stop();
  listener.setVerifiedConnectionHandler(nullptr);
  provider.reset();

  std::set<std::string> delivered;
  for (const MessagingService::SessionMessage& got : handled.requests) {
    FUZZ_CHECK(got.session == sessionId && got.context == "upload" && got.type == "request");
    FUZZ_CHECK(delivered.insert(got.messageid).second);
  }
  // The fuzzer's own encryption information is not modelled, except that a key the session cannot use
  // fails its start: such a session serves nothing at all.
  bool startFailed = false;
  for (const std::string& line : fuzz::LogLines::get().lines())
    startFailed = startFailed || line.find("Failed to start WebSocket session: ") != std::string::npos;
  if (mode == Mode::ShortKey) FUZZ_CHECK(startFailed);
  if (mode == Mode::Aes || mode == Mode::None) FUZZ_CHECK(!startFailed);
  if (startFailed) {
    FUZZ_CHECK(handled.requests.empty());
    FUZZ_CHECK(listener.sent[handle].size() == handshakeFrames);
  }
  for (const std::string& id : expected) FUZZ_CHECK(delivered.count(id) == 1);
  if (!rawRequest) {
    for (const std::string& id : delivered) FUZZ_CHECK(candidates.count(id) == 1);
    if (mode == Mode::Aes || mode == Mode::None) FUZZ_CHECK(delivered == expected);
  }
  FUZZ_CHECK(listener.sent[handle].size() <= handshakeFrames + handled.answered);

  std::size_t ends = 0;
  for (const UserCommandMessage& command : notifier->messages()) {
    if (command.getUserCommandType() != SESSION_TIMEOUT) continue;
    ++ends;
    FUZZ_CHECK(command.getValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY) == sessionId);
  }
  FUZZ_CHECK(ends <= 1);

  for (const std::string& line : fuzz::LogLines::get().lines()) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    if (chosenMarks) continue;
    FUZZ_CHECK(line.find(kKey32) == std::string::npos);
    FUZZ_CHECK(line.find(kPageMark) == std::string::npos);
    FUZZ_CHECK(line.find(kAnswerMark) == std::string::npos);
  }
  return 0;
}
