// The heartbeat thread of a listening channel of the remote messaging service, round by round, as the
// service answers its heartbeats and leaves: the configured heartbeat, then for each round what the
// wait gives (expired, cancelled, failed, or an exception of the clock), the service's answer to the
// heartbeat (any status and body, no connection, or an exception of the request) and what the
// session does meanwhile on its own thread (a leave while the heartbeat waits or while it is in
// flight, with the service's answer to it, or a stop). A stand-in HTTP client in the process answers;
// the waits run on a scripted clock of the target's, so no round waits for real time, and the target
// runs each leave and stop at the point of the round the input chose.
//
// Properties, against a model of the rounds:
// - every wait asks for the period of the configured heartbeat, and no heartbeat thread runs without
//   one;
// - one heartbeat request per round whose wait expired, none for the other rounds, none after the
//   stop, all on the one request made for the channel's life and aimed at the channel's heartbeat URI;
// - never more than one heartbeat in flight, nor more than one heartbeat and one leave at once;
// - every failed answer is reported once, of its kind and with the service's answer (403: a refused
//   authorization; no connection: the service unreachable; any other but 200: a failure of the
//   service), an exception of the request or of the clock as a failure with its text, and a 200 not
//   at all; the leave's answers likewise, in the order the calls were made;
// - every log line is one line, and neither the access token nor the subscribe key appears in a log
//   line or a report.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/FuzzPubNubConfig.h"
#include "fuzz/FuzzSupport.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "messaging/IChannelTimer.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubHeartbeatChannel.h"
#include "messaging/PubNubTiming.h"
#include "messaging/PubNubUri.h"

namespace {

constexpr const char* kAuth = "Hb7-auth-Hb7";
constexpr const char* kSubKey = "sub-c-Hb8-secret";
constexpr const char* kClockText = "the clock broke";

enum class Wait { Expired, Cancelled, Failed, Throws };
enum class Reply { Status, Unreachable, Throws };
enum class Aside { None, LeaveInWait, LeaveInFlight, StopInWait };

struct Answer {
  Reply reply = Reply::Status;
  int status = 200;
  std::string body;
};

struct Round {
  Wait wait = Wait::Expired;
  Answer heartbeat;
  Aside aside = Aside::None;
  Answer leave;
};

// What the heartbeat thread and the target share for one input.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Round> rounds;
  std::size_t current = 0;  // the round of the last wait that took one
  std::size_t taken = 0;    // rounds whose wait began
  bool asideDue = false;    // the heartbeat thread waits at the point of the round's own call
  bool asideDone = false;
  bool idle = false;  // the script is over: the loop waits for its stop
  bool cancelled = false;
  std::deque<Answer> leaveAnswers;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> heartbeatTargets;  // what each heartbeat send was aimed at
  std::size_t heartbeatRequests = 0;          // heartbeat request objects made
  std::size_t heartbeatSends = 0;
  const void* heartbeatRequest = nullptr;
  bool otherRequestSent = false;  // a send aimed at neither the heartbeat nor the leave
  int beatsInFlight = 0;
  int inFlight = 0;
  int maxBeatsInFlight = 0;
  int maxInFlight = 0;
  std::vector<messaging::messaging_error> reports;
};
Script* script = nullptr;

std::shared_ptr<messaging::pub_nub_config> makeConfig(std::int32_t heartbeat) {
  auto c = fuzz::pubNubConfig(kSubKey, kAuth);
  c->heartbeat = heartbeat;
  return c;
}

std::shared_ptr<rest::http_response> respond(const Answer& answer) {
  auto stream = std::make_shared<std::stringstream>();
  switch (answer.reply) {
    case Reply::Unreachable:
      return std::make_shared<rest::http_response>(stream, "connection refused");
    case Reply::Throws:
      throw std::runtime_error(answer.body);
    case Reply::Status:
      break;
  }
  *stream << "HTTP/1.1 " << answer.status << " Reason\r\nContent-Length: " << answer.body.size() << "\r\n\r\n"
          << answer.body;
  return std::make_shared<rest::http_response>(stream);
}

class ScriptedRequest : public rest::http_request {
 public:
  explicit ScriptedRequest(std::string heartbeatUri, std::string leaveUri)
      : rest::http_request(empty_tag{}, nullptr), heartbeatUri_(std::move(heartbeatUri)), leaveUri_(std::move(leaveUri)) {}
  void prepare(const std::string& target) override {
    target_ = target;
    if (target == heartbeatUri_) {
      std::lock_guard<std::mutex> lock(script->mutex);
      ++script->heartbeatRequests;
      script->heartbeatRequest = this;
    }
  }
  void setKeepAlive(bool) override {}
  void setTimeout(int) override {}
  void cancel() override {}
  std::shared_ptr<rest::http_response> send() override {
    Script& s = *script;
    std::unique_lock<std::mutex> lock(s.mutex);
    const bool beat = target_ == heartbeatUri_ && this == s.heartbeatRequest;
    if (!beat && target_ != leaveUri_) {
      s.otherRequestSent = true;
      return nullptr;
    }
    ++s.inFlight;
    if (beat) ++s.beatsInFlight;
    if (s.inFlight > s.maxInFlight) s.maxInFlight = s.inFlight;
    if (s.beatsInFlight > s.maxBeatsInFlight) s.maxBeatsInFlight = s.beatsInFlight;
    Answer answer;
    if (beat) {
      ++s.heartbeatSends;
      s.heartbeatTargets.push_back(target_);
      const Round& round = s.rounds[s.current];
      if (round.aside == Aside::LeaveInFlight) {
        // The session leaves while this heartbeat is in flight.
        s.asideDue = true;
        s.asideDone = false;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.asideDone; });
      }
      answer = round.heartbeat;
    } else {
      if (!s.leaveAnswers.empty()) {
        answer = s.leaveAnswers.front();
        s.leaveAnswers.pop_front();
      }
    }
    --s.inFlight;
    if (beat) --s.beatsInFlight;
    lock.unlock();
    return respond(answer);
  }

 private:
  const std::string heartbeatUri_;
  const std::string leaveUri_;
  std::string target_;
};

class ScriptedClient : public rest::http_client {
 public:
  std::shared_ptr<rest::http_request> get(const rest::url&) override {
    return std::make_shared<ScriptedRequest>(heartbeatUri, leaveUri);
  }
  std::string heartbeatUri;
  std::string leaveUri;
};

// The heartbeat's clock: each wait takes the next round of the script; beyond the script it waits for
// the stop. Its cancel is kept for the next wait when nobody waits, as the real timer's is.
class ScriptedClock : public messaging::IChannelTimer {
 public:
  AsyncTimer::State run(std::chrono::milliseconds duration) override {
    Script& s = *script;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.waits.push_back(duration);
    if (s.cancelled) {
      s.cancelled = false;
      return AsyncTimer::Cancelled;
    }
    if (s.taken >= s.rounds.size()) {
      s.idle = true;
      s.changed.notify_all();
      s.changed.wait(lock, [&] { return s.cancelled; });
      s.cancelled = false;
      return AsyncTimer::Cancelled;
    }
    s.current = s.taken++;
    const Round& round = s.rounds[s.current];
    if (round.aside == Aside::LeaveInWait || round.aside == Aside::StopInWait) {
      s.asideDue = true;
      s.asideDone = false;
      s.changed.notify_all();
      s.changed.wait(lock, [&] { return s.asideDone || s.cancelled; });
      if (s.cancelled) {
        s.cancelled = false;
        return AsyncTimer::Cancelled;
      }
    }
    switch (round.wait) {
      case Wait::Expired:
        return AsyncTimer::Expired;
      case Wait::Cancelled:
        return AsyncTimer::Cancelled;
      case Wait::Failed:
        return AsyncTimer::Error;
      case Wait::Throws:
        break;
    }
    throw std::runtime_error(kClockText);
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(script->mutex);
    script->cancelled = true;
    script->changed.notify_all();
  }
};

// The poll loop's pauses: never used, the channel does not listen here.
class NoPause : public messaging::IChannelTimer {
 public:
  AsyncTimer::State run(std::chrono::milliseconds) override { return AsyncTimer::Expired; }
  void cancel() override {}
};

Answer consumeAnswer(FuzzedDataProvider& input, std::size_t bodyLimit) {
  Answer answer;
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      answer.reply = Reply::Unreachable;
      return answer;
    case 1:
      answer.reply = Reply::Throws;
      answer.body = input.ConsumeRandomLengthString(bodyLimit);
      return answer;
    case 2:
      answer.status = 403;
      break;
    case 3:
      answer.status = input.ConsumeIntegralInRange<int>(200, 599);
      break;
    default:
      answer.status = 200;
  }
  answer.body = input.ConsumeRandomLengthString(bodyLimit);
  return answer;
}

// The report an answer makes; nothing for a 200.
std::optional<messaging::messaging_error> expectedReport(const Answer& answer) {
  using messaging::messaging_error;
  switch (answer.reply) {
    case Reply::Unreachable:
      return messaging_error{messaging_error::SERVICE_UNREACHABLE,
                             "Error connecting to messaging service, check network connection"};
    case Reply::Throws:
      // The exception's text, which ends at a NUL.
      return messaging_error{messaging_error::OTHER_FAILURE,
                             std::string("Unexpected messaging service error: ") + std::runtime_error(answer.body).what()};
    case Reply::Status:
      break;
  }
  if (answer.status == 200) return std::nullopt;
  // An answer of these has no body, whatever its head says.
  const std::string body = answer.status == 204 || answer.status == 304 ? std::string() : answer.body;
  if (answer.status == 403)
    return messaging_error{messaging_error::AUTHORIZATION_REFUSED, "Authorization error, check auth token" + body};
  return messaging_error{messaging_error::OTHER_FAILURE, "Unexpected messaging service error: " + body};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedClient* client = new ScriptedClient;  // never destroyed: requests may hold it
  static std::shared_ptr<rest::http_client> shared(client, [](rest::http_client*) {});
  fuzz::LogLines::get().clear();
  Script s;
  script = &s;
  FuzzedDataProvider input(data, size);

  std::int32_t heartbeat = 10;
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      heartbeat = input.PickValueInArray<std::int32_t>({10, 60, 5, 0});
      break;
    case 1:
      heartbeat = static_cast<std::int32_t>(messaging::pub_nub_config::ALL_BITS);
      break;
    case 2:
      heartbeat = input.ConsumeIntegral<std::int32_t>();
      break;
    default:
      break;
  }
  const auto config = makeConfig(heartbeat);
  client->heartbeatUri = messaging::pub_nub_heartbeat_uri(config).text();
  client->leaveUri = messaging::pub_nub_leave_uri(config).text();
  while (input.remaining_bytes() > 0 && s.rounds.size() < 24) {
    Round round;
    round.wait = input.ConsumeBool() ? Wait::Expired
                                     : input.PickValueInArray({Wait::Expired, Wait::Cancelled, Wait::Failed, Wait::Throws});
    round.heartbeat = consumeAnswer(input, 96);
    round.aside = input.ConsumeBool() ? Aside::None
                                      : input.PickValueInArray({Aside::LeaveInWait, Aside::LeaveInFlight, Aside::StopInWait});
    if (round.aside == Aside::LeaveInWait || round.aside == Aside::LeaveInFlight) round.leave = consumeAnswer(input, 32);
    s.rounds.push_back(round);
  }
  const std::optional<std::chrono::seconds> period = messaging::pub_nub_timing::heartbeat_period(*config);

  bool stopped = false;
  std::vector<messaging::messaging_error> leaveReportsSeen;
  {
    messaging::pub_nub_heartbeat_channel channel(config, shared, std::make_shared<ScriptedClock>(),
                                                 std::make_shared<NoPause>());
    channel.set_error_handler([](messaging::messaging_error& error) {
      std::lock_guard<std::mutex> lock(script->mutex);
      script->reports.push_back(error);
    });
    channel.start_heartbeat();
    if (period) {
      for (;;) {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait(lock, [&] { return s.asideDue || s.idle; });
        if (!s.asideDue) break;
        s.asideDue = false;
        const Round round = s.rounds[s.current];
        if (round.aside == Aside::StopInWait) {
          lock.unlock();
          channel.stop_listening();
          stopped = true;
          break;
        }
        s.leaveAnswers.push_back(round.leave);
        lock.unlock();
        channel.leave();
        lock.lock();
        s.asideDone = true;
        s.changed.notify_all();
      }
    }
    if (!stopped) channel.stop_listening();
    // A stopped heartbeat sends nothing more, also when started again.
    channel.start_heartbeat();
  }

  // The model.
  std::vector<messaging::messaging_error> reports;
  std::size_t sends = 0;
  std::size_t waits = 0;
  if (period) {
    for (const Round& round : s.rounds) {
      ++waits;
      if (round.aside == Aside::StopInWait) break;
      if (round.aside == Aside::LeaveInWait)
        if (const auto report = expectedReport(round.leave)) reports.push_back(*report);
      if (round.wait == Wait::Throws)
        reports.push_back({messaging::messaging_error::OTHER_FAILURE, std::string("Unexpected messaging service error: ") + kClockText});
      if (round.wait != Wait::Expired) continue;
      ++sends;
      if (round.aside == Aside::LeaveInFlight)
        if (const auto report = expectedReport(round.leave)) reports.push_back(*report);
      if (const auto report = expectedReport(round.heartbeat)) reports.push_back(*report);
    }
    if (!stopped) ++waits;  // the wait beyond the script, which the stop ends
  }
  FUZZ_CHECK(!s.otherRequestSent);
  FUZZ_CHECK(s.heartbeatRequests == 1);
  FUZZ_CHECK(s.waits.size() == waits);
  for (const auto& wait : s.waits) FUZZ_CHECK(period && wait == *period);
  FUZZ_CHECK(s.heartbeatSends == sends);
  for (const std::string& target : s.heartbeatTargets) FUZZ_CHECK(target == client->heartbeatUri);
  FUZZ_CHECK(s.maxBeatsInFlight <= 1);
  FUZZ_CHECK(s.maxInFlight <= 2);
  FUZZ_CHECK(s.reports.size() == reports.size());
  for (std::size_t i = 0; i < reports.size() && i < s.reports.size(); ++i) {
    FUZZ_CHECK(s.reports[i].type == reports[i].type);
    FUZZ_CHECK(s.reports[i].text == reports[i].text);
  }

  const std::string whole(reinterpret_cast<const char*>(data), size);
  const bool chosenSecrets = whole.find("Hb") != std::string::npos;
  for (const std::string& line : fuzz::LogLines::get().lines()) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    if (chosenSecrets) continue;
    FUZZ_CHECK(line.find(kAuth) == std::string::npos);
    FUZZ_CHECK(line.find(kSubKey) == std::string::npos);
  }
  if (!chosenSecrets) {
    for (const auto& report : s.reports) {
      FUZZ_CHECK(report.text.find(kAuth) == std::string::npos);
      FUZZ_CHECK(report.text.find(kSubKey) == std::string::npos);
    }
  }
  script = nullptr;
  return 0;
}
