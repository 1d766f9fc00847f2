// The launcher's hand-off of a browser request to the transfer client: ProtocolHandlerLauncher with its
// WSLauncherConnector, over mutual TLS, against a stand-in transfer client of this target on
// 127.0.0.1 (a free port) that answers every frame as the input says: "interactive_request_ok" (with
// any further member), "interactive_request_failed" (with any reason), any other text, silence, an ok
// that comes only during the pause after a refusal, or a cut of the link. Or nothing listens at all (a
// refused connection), with or without the launcher having just started the client.
//
// Input: the browser's request (any bytes, read as the launcher reads its command line: UTF-8, every
// malformed sequence replaced), the ack timeout, whether the client was just started, whether the
// client listens, then one answer per frame.
//
// The clock, the pauses and every wait that no answer ends are virtual; a wait that an answer ends is
// real and ended by that answer. No run waits out a time-out.
//
// Properties:
// - every frame the client receives is exactly {"cmd": "interactive_request", "params": request,
//   "type": "cmd"}, the request unchanged;
// - the request is sent again only after a frame that was not acknowledged: after the first ok
//   (answered at once or during the pause) nothing more reaches the client, and the number of frames
//   and the time the loop takes are those of the design (a refusal costs a 200 ms pause, silence the
//   whole ack timeout, no frame is sent once the ack timeout has passed since the first);
// - a hand-off that gets no ok is reported by a line: "exited sendMessage loop" when the client was
//   reached, the third (or later) connection attempt when it was not, and then nothing was sent;
// - nothing escapes launch: no "error when running websocket" line;
// - every line of the launcher's loggers is one line, and none holds the request's text (a frame that
//   cannot be sent is logged with its request redacted).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/AppEnvironment.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "launcher/ProtocolHandlerLauncher.h"
#include "logging/Logger.h"
#include "platform/Utf16Codec.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TestCertificate.h"

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr char kSecret[] = "Zq9-browser-secret-Zq9";
const char* const kLaunchersLoggers[] = {"[ProtocolHandlerLauncher-", "[WSLauncherConnector-", "[WSConnector-",
                                         "[WSClientEndpoint-"};
// The texts the run counts lines of: no answer of the client may carry them (nor the request's secret).
const char* const kCounted[] = {kSecret, "late-ok-marker", "connection closed: ", "WS connection send failed",
                                "Received unknown message with payload: ", "exited sendMessage loop",
                                "received success ack", "connecting web socket", "error when running websocket"};

// LateOk: refused, then an ok during the pause that follows; Cut: refused, then the link closed during
// that pause.
enum class Reply { Silent, Ok, Failed, Other, LateOk, Cut };

// What the client answers to the frames of this run, in order (silence after the last), and what it
// received.
struct Script {
  std::mutex mutex;
  std::vector<Reply> replies;
  std::vector<std::string> texts;     // the answer text of each reply
  std::vector<std::string> received;  // the texts that reached the client
  Reply replyTo(std::size_t frame) {
    return frame < replies.size() ? replies[frame] : Reply::Silent;
  }
};
Script g_script;

const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

std::string textOf(const Json::Value& value) { return JsonValueHelper::compactLine(value) + "\n"; }

// `bytes` as UTF-8, every malformed sequence replaced: the client's texts are UTF-8, as every websocket
// text message is.
std::string utf8(const std::string& bytes) { return platform::utf16ToUtf8(platform::utf8ToUtf16(bytes)); }

std::string refusal() {
  Json::Value frame(Json::objectValue);
  frame["type"] = "interactive_request_failed";
  return textOf(frame);
}

std::string scrubbed(std::string text) {
  for (bool again = true; again;) {
    again = false;
    for (const char* counted : kCounted)
      for (std::size_t at; (at = text.find(counted)) != std::string::npos; again = true) text.erase(at, 1);
  }
  return text;
}

// The client's answer to one received text (called on its I/O thread, one text at a time).
std::string answer(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_script.mutex);
  const std::size_t frame = g_script.received.size();
  g_script.received.push_back(text);
  const Reply reply = g_script.replyTo(frame);
  if (reply == Reply::LateOk || reply == Reply::Cut) return refusal();
  if (reply == Reply::Ok || reply == Reply::Failed || reply == Reply::Other) return g_script.texts[frame];
  return "";
}

LinkTestServer& client() {
  static LinkTestServer* server = new LinkTestServer(
      {linkCertificate().certificatePem, linkCertificate().keyPem, linkCertificate().certificatePem}, 0, answer);
  return *server;
}

const std::string& applicationFolder() {
  static const std::string folder = [] {
    const std::string path = fuzz::Scratch::get().file("app");
    std::filesystem::create_directories(path);
    const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(fileops::FilePath(path));
    link_test::writeSealed(environment->getCertFile(), linkCertificate().certificatePem);
    link_test::writeSealed(environment->getKeyFile(), linkCertificate().keyPem);
    return path;
  }();
  return folder;
}

bool launchersLine(const std::string& line) {
  const std::size_t tag = line.find('[');
  if (tag == std::string::npos) return false;
  for (const char* name : kLaunchersLoggers)
    if (line.compare(tag, std::strlen(name), name) == 0) return true;
  return false;
}

// The lines of the launcher's loggers that hold `part`.
std::size_t countLines(const std::string& part) {
  std::size_t n = 0;
  for (const std::string& line : fuzz::LogLines::get().lines())
    n += launchersLine(line) && line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A text of the input that cannot read as an acknowledgement, whatever JSON it is: no escapes and no
// "interactive_request_".
std::string otherText(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\\'), text.end());
  for (std::size_t at; (at = text.find("interactive_request_")) != std::string::npos;) text.erase(at, 1);
  text = scrubbed(text);
  if (text.empty()) text = "{}";
  return text;
}

// The design's ack loop for the scripted replies: the frames sent and the virtual time it takes.
struct Expected {
  std::size_t sent = 0;
  milliseconds elapsed{0};
  bool acknowledged = false;
};
Expected expectedLoop(milliseconds timeout) {
  Expected e;
  if (timeout.count() == 0) return e;
  bool cut = false;  // after a cut no frame reaches the client: silence
  for (;;) {
    const Reply reply = cut ? Reply::Silent : g_script.replyTo(e.sent);
    ++e.sent;
    cut = cut || reply == Reply::Cut;
    if (reply == Reply::Ok) {
      e.acknowledged = true;
      return e;
    }
    if (reply == Reply::LateOk) {
      e.acknowledged = true;
      e.elapsed += ProtocolHandlerLauncher::kResendPause;
      return e;
    }
    if (reply != Reply::Failed && reply != Reply::Cut) e.elapsed += timeout;
    e.elapsed += ProtocolHandlerLauncher::kResendPause;
    if (e.elapsed >= timeout) return e;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Its threads (the client's, the connector's) keep memory from one input to the next.
  fuzz::addLibFuzzerOptions(argc, argv, {"-detect_leaks=0", "-entropic=0"});
  ::setenv("TESSARIN_KEY_FILE", fuzz::Scratch::get().file("installation.keys").c_str(), 1);
  fuzz::LogLines::get();
  for (const char* name : {"ProtocolHandlerLauncher", "WSLauncherConnector", "WSConnector"})
    logger::get_logger(name)->set_level(logger::trace);
  applicationFolder();
  if (!client().waitListening()) std::abort();
  closedLoopbackPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The request as the launcher has it: the command line's text after "msg=", always valid UTF-8.
  const std::string raw = input.ConsumeRandomLengthString(300);
  const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, raw.size());
  const std::string payload = utf8(raw.substr(0, cut) + kSecret + raw.substr(cut));
  // (The choices read as the usual case when the input runs out: a client that listens, an ack timeout.)
  const std::uint32_t steps = input.ConsumeIntegralInRange<std::uint32_t>(0, 16);
  const std::uint32_t ackTimeout =
      steps == 16 ? 0 : (steps + 1) * 200 + (input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 199) : 0);
  const bool justStarted = input.ConsumeBool();
  const bool listening = input.ConsumeIntegralInRange<int>(0, 7) != 7;
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.replies.clear();
    g_script.texts.clear();
    g_script.received.clear();
    for (int n = input.ConsumeIntegralInRange<int>(0, 16); n > 0 && input.remaining_bytes() > 0; --n) {
      const auto reply = static_cast<Reply>(input.ConsumeIntegralInRange<int>(0, 5));
      Json::Value frame(Json::objectValue);
      std::string text;
      if (reply == Reply::Ok) {
        frame["type"] = "interactive_request_ok";
        const std::string key = scrubbed(utf8(input.ConsumeRandomLengthString(16)));
        if (key != "type" && input.ConsumeBool()) frame[key] = scrubbed(utf8(input.ConsumeRandomLengthString(64)));
        text = textOf(frame);
      } else if (reply == Reply::Failed) {
        frame["type"] = "interactive_request_failed";
        if (input.ConsumeBool()) frame["payload"] = scrubbed(utf8(input.ConsumeRandomLengthString(64)));
        text = textOf(frame);
      } else if (reply == Reply::Other) {
        text = otherText(utf8(input.ConsumeRandomLengthString(200)));
      }
      g_script.replies.push_back(reply);
      g_script.texts.push_back(text);
    }
  }
  fuzz::LogLines::get().clear();

  // Virtual time: pauses and the waits that no answer ends move the clock at once.
  std::mutex timeMutex;
  milliseconds now{0};
  milliseconds firstWait{-1};
  bool stuck = false;  // a pause whose event never reached the launcher
  int waits = 0;
  std::size_t others = 0;  // the other texts the launcher must have read so far
  auto advance = [&](milliseconds by) {
    std::lock_guard<std::mutex> lock(timeMutex);
    now += by;
  };
  auto clock = [&] {
    std::lock_guard<std::mutex> lock(timeMutex);
    return now;
  };
  Reply pending = Reply::Silent;  // LateOk or Cut: what happens in the next pause
  HandOffTiming timing;
  timing.now = [&] { return std::chrono::steady_clock::time_point() + clock(); };
  timing.sleep = [&](milliseconds pause) {
    if (pending == Reply::LateOk) {
      // The ok, then a marker: once the marker is read the ok has been taken in (one I/O thread).
      const std::size_t marks = countLines("late-ok-marker");
      client().sendAll("{\"type\": \"interactive_request_ok\"}\n");
      client().sendAll("{\"type\": \"late-ok-marker\"}\n");
      if (!pollUntil([&] { return countLines("late-ok-marker") > marks; })) stuck = true;
    } else if (pending == Reply::Cut) {
      const std::size_t closed = countLines("connection closed: ");
      // Only this input's connection may be open when the client closes them all (the client sees
      // the end of an earlier input's connection a little after the launcher does).
      if (!pollUntil([] { return client().opens() - client().closes() == 1; })) stuck = true;
      client().closeAll();
      if (!pollUntil([&] { return countLines("connection closed: ") > closed; })) stuck = true;
    }
    pending = Reply::Silent;
    advance(pause);
  };
  timing.waitForAnswer = [&](AsyncTimer& timer, milliseconds limit) {
    const std::size_t frame = static_cast<std::size_t>(++waits);
    {
      std::lock_guard<std::mutex> lock(timeMutex);
      if (firstWait.count() < 0) firstWait = now;
      // No frame is sent once the ack timeout has passed since the first.
      FUZZ_CHECK(now - firstWait < limit);
    }
    // The frame either reached the client, which answered it, or could not be sent.
    const bool arrived = pollUntil([&] {
      std::lock_guard<std::mutex> lock(g_script.mutex);
      return g_script.received.size() + countLines("WS connection send failed") >= frame;
    });
    FUZZ_CHECK(arrived);
    Reply reply;
    bool reached;
    {
      std::lock_guard<std::mutex> lock(g_script.mutex);
      reached = g_script.received.size() >= frame;
      reply = reached ? g_script.replyTo(frame - 1) : Reply::Silent;
    }
    if (reply == Reply::Ok || reply == Reply::Failed || reply == Reply::LateOk || reply == Reply::Cut) {
      if (reply == Reply::LateOk || reply == Reply::Cut) pending = reply;
      // The answer cancels the timer; the limit only bounds a broken run.
      return timer.run(5s);
    }
    if (reply == Reply::Other) {
      ++others;
      FUZZ_CHECK(pollUntil([&] {
        return countLines("Received unknown message with payload: ") - countLines("late-ok-marker") >= others;
      }));
    }
    advance(limit);
    return timer.run(0ms);
  };

  {
    ProtocolHandlerLauncher launcher(timing);
    launcher.setAckTimeout(ackTimeout);
    launcher.setClientJustStarted(justStarted);
    launcher.launch(listening ? client().listenPort() : closedLoopbackPort(), payload, "",
                    fileops::FilePath(applicationFolder()));
  }
  FUZZ_CHECK(!stuck);

  std::vector<std::string> received;
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    received = g_script.received;
  }
  for (const std::string& text : received) {
    Json::Value frame;
    FUZZ_CHECK(JsonValueHelper::parseText(text, frame, false) && frame.isObject());
    FUZZ_CHECK(frame.getMemberNames() == (std::vector<std::string>{"cmd", "params", "type"}));
    FUZZ_CHECK(frame["type"] == "cmd" && frame["cmd"] == "interactive_request");
    FUZZ_CHECK(frame["params"].isString() && frame["params"].asString() == payload);
  }

  const milliseconds timeout(ackTimeout);
  if (listening) {
    const Expected e = expectedLoop(timeout);
    // Up to the first cut every frame reaches the client; after it none does (the sends fail).
    std::size_t reach = e.sent;
    for (std::size_t i = 0; i < e.sent; ++i)
      if (g_script.replyTo(i) == Reply::Cut) {
        reach = i + 1;
        break;
      }
    FUZZ_CHECK(received.size() == reach);
    if (static_cast<std::size_t>(waits) != e.sent || received.size() != reach) {
      // (What a finding ran, beside its input.)
      std::fprintf(stderr, "ack timeout %u, waits %d, frames received %zu; expected %zu sent, %zu received; replies:",
                   ackTimeout, waits, received.size(), e.sent, reach);
      for (std::size_t i = 0; i < g_script.replies.size(); ++i) std::fprintf(stderr, " %d", static_cast<int>(g_script.replies[i]));
      std::fprintf(stderr, "\n");
      for (const std::string& line : fuzz::LogLines::get().lines())
        if (launchersLine(line)) std::fprintf(stderr, "%s\n", line.c_str());
    }
    FUZZ_CHECK(static_cast<std::size_t>(waits) == e.sent);
    FUZZ_CHECK(clock() == e.elapsed);
    FUZZ_CHECK(countLines("received success ack. Exiting sendMessage loop") == (e.acknowledged ? 1u : 0u));
    FUZZ_CHECK(countLines("exited sendMessage loop") == (e.acknowledged ? 0u : 1u));
  } else {
    FUZZ_CHECK(received.empty() && waits == 0);
    FUZZ_CHECK(countLines("connecting web socket. Attempt ") >= 3);
    FUZZ_CHECK(countLines("connecting web socket. Attempt 3") == 1);
    FUZZ_CHECK(countLines("exited sendMessage loop") == 0);
    // The attempts go on until the budget has passed: the design's pauses, 1 s each.
    const milliseconds budget = justStarted ? timeout : 0ms;
    const auto pauses = std::max<long long>(2, (budget.count() + 999) / 1000);
    FUZZ_CHECK(clock() == milliseconds(pauses * 1000));
  }
  FUZZ_CHECK(countLines("error when running websocket") == 0);

  for (const std::string& line : fuzz::LogLines::get().lines()) {
    if (!launchersLine(line)) continue;
    FUZZ_CHECK(line.substr(0, line.size() - 1).find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(line.find(kSecret) == std::string::npos);
  }
  return 0;
}
