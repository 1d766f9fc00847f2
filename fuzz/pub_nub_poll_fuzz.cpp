// The long-poll loop of a channel of the remote messaging service as the service answers it: a run of
// replies (any status, any body) from a stand-in HTTP client in the process, the loop on the target's
// own thread, its pauses on a timer that expires at once and records them.
//
// Properties, checked against a model of the loop:
// - every poll asks for the token of the last reply of status 200 ("0" at first and after a failure,
//   "" after a reply whose token cannot be read);
// - a reply of status 200 delivers its messages of type "request" (any letter case), lower-cased, in
//   reply order, then its presence actions, and nothing else; a reply whose items cannot be read
//   delivers nothing and is reported once, as is one whose token cannot be read;
// - every other reply is reported once, and is followed by a pause: 1 s, doubling up to 30 s while
//   polls keep failing, none after a reply of status 200;
// - a publish or the leave, on the caller's thread, reports an answer other than 200 once (403 as a
//   refused authorization, any other as a failure of the service) and a 200 not at all;
// - the access token and the subscribe key appear in no report and no log line.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzPubNubConfig.h"
#include "fuzz/FuzzSupport.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "messaging/PubNubChannelListener.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubHeartbeatChannel.h"
#include "messaging/PubNubSubscribeReply.h"
#include "messaging/PubNubUri.h"

namespace {

constexpr const char* kAuth = "Kx4-auth-Kx4";
constexpr const char* kSubKey = "sub-c-Kx5-secret";

struct Answer {
  int status = 200;
  std::string body;
};

struct Run {
  std::deque<Answer> answers;
  std::vector<std::string> targets;  // what each poll asked for
  std::vector<std::string> delivered;  // "m:<type>|<content>" or "p:<action>"
  std::vector<messaging::messaging_error> reports;
  std::vector<std::chrono::milliseconds> pauses;
  messaging::pub_nub_channel_listener* loop = nullptr;
};
Run run;

class ScriptedRequest : public rest::http_request {
 public:
  ScriptedRequest() : rest::http_request(empty_tag{}, nullptr) {}
  void prepare(const std::string& target) override { run.targets.push_back(target); }
  void setKeepAlive(bool) override {}
  void setTimeout(int) override {}
  void cancel() override {}
  std::shared_ptr<rest::http_response> send() override {
    if (run.answers.empty()) {
      if (run.loop) run.loop->stop();
      return nullptr;
    }
    const Answer answer = run.answers.front();
    run.answers.pop_front();
    auto stream = std::make_shared<std::stringstream>();
    *stream << "HTTP/1.1 " << answer.status << " Reason\r\nContent-Length: " << answer.body.size() << "\r\n\r\n"
            << answer.body;
    return std::make_shared<rest::http_response>(stream);
  }
};

class ScriptedClient : public rest::http_client {
 public:
  std::shared_ptr<rest::http_request> get(const rest::url&) override { return std::make_shared<ScriptedRequest>(); }
};

class RecordingTimer : public messaging::IChannelTimer {
 public:
  AsyncTimer::State run(std::chrono::milliseconds duration) override {
    ::run.pauses.push_back(duration);
    return AsyncTimer::Expired;
  }
  void cancel() override {}
};

class RecordingSink : public messaging::pub_nub_channel_listener::sink {
 public:
  void deliver_message(const messaging::message& msg) override {
    run.delivered.push_back("m:" + msg.type + "|" + msg.content);
  }
  void deliver_presence(const std::string& action) override { run.delivered.push_back("p:" + action); }
  void report(const messaging::messaging_error& error) override { run.reports.push_back(error); }
};

std::shared_ptr<const messaging::pub_nub_config> config() {
  static const std::shared_ptr<const messaging::pub_nub_config> made = fuzz::pubNubConfig(kSubKey, kAuth);
  return made;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedClient* client = new ScriptedClient;
  static std::shared_ptr<rest::http_client> shared(client, [](rest::http_client*) {});
  fuzz::LogLines::get().clear();
  run = Run();
  FuzzedDataProvider input(data, size);
  // The answers to the calls on the caller's thread (a publish, or the leave), then the polls'.
  std::vector<std::pair<bool, Answer>> direct(input.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& call : direct) {
    call.first = input.ConsumeBool();
    call.second.status = input.ConsumeBool() ? 200 : input.ConsumeIntegralInRange<int>(100, 599);
    call.second.body = input.ConsumeRandomLengthString(64);
  }
  std::vector<Answer> answers;
  while (input.remaining_bytes() > 0 && answers.size() < 16) {
    Answer answer;
    answer.status = input.ConsumeBool() ? 200 : input.ConsumeIntegralInRange<int>(100, 599);
    answer.body = input.ConsumeRandomLengthString(512);
    answers.push_back(answer);
  }
  run.answers.assign(answers.begin(), answers.end());

  RecordingSink sink;
  messaging::pub_nub_channel_listener loop(config(), &sink, shared, std::make_shared<RecordingTimer>());
  run.loop = &loop;
  loop.run();

  // The model.
  std::string token = "0";
  std::chrono::seconds pause{0};
  std::vector<std::string> delivered;
  std::size_t reports = 0;
  std::vector<std::chrono::milliseconds> pauses;
  FUZZ_CHECK(run.targets.size() == answers.size() + 1);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    FUZZ_CHECK(run.targets[i] == messaging::pub_nub_subscribe_uri(config(), token).text());
    const Answer& answer = answers[i];
    if (answer.status == 200) {
      pause = std::chrono::seconds(0);
      const messaging::pub_nub_subscribe_reply reply(answer.body);
      try {
        const auto contents = reply.items("c1-pnpres");
        for (const auto& m : contents.messages)
          if (lower(m.type) == "request") delivered.push_back("m:" + lower(m.type) + "|" + m.content);
        for (const auto& action : contents.presence_actions) delivered.push_back("p:" + action);
      } catch (const std::exception&) {
        ++reports;
      }
      try {
        token = reply.time_token();
      } catch (const std::exception&) {
        ++reports;
        token.clear();
      }
    } else {
      ++reports;
      token = "0";
      pause = messaging::pub_nub_channel_listener::next_pause(pause);
      pauses.push_back(pause);
    }
  }
  FUZZ_CHECK(run.targets.back() == messaging::pub_nub_subscribe_uri(config(), token).text());
  FUZZ_CHECK(run.delivered == delivered);
  FUZZ_CHECK(run.reports.size() == reports);
  FUZZ_CHECK(run.pauses == pauses);
  const std::vector<messaging::messaging_error> reported = run.reports;
  // The channel's own calls: each answer other than 200 is reported once, of its kind.
  run.loop = nullptr;
  run.reports.clear();
  for (const auto& call : direct) run.answers.push_back(call.second);
  {
    messaging::pub_nub_heartbeat_channel channel(config(), shared, std::make_shared<RecordingTimer>(),
                                                 std::make_shared<RecordingTimer>());
    channel.set_error_handler([](messaging::messaging_error& error) { run.reports.push_back(error); });
    for (const auto& call : direct) {
      if (call.first) {
        channel.leave();
      } else {
        messaging::message msg;
        msg.type = "response";
        msg.content = call.second.body;
        channel.publish(msg);
      }
    }
  }
  std::size_t at = 0;
  for (const auto& call : direct) {
    if (call.second.status == 200) continue;
    FUZZ_CHECK(at < run.reports.size());
    const messaging::messaging_error& error = run.reports[at++];
    FUZZ_CHECK(error.type == (call.second.status == 403 ? messaging::messaging_error::AUTHORIZATION_REFUSED
                                                         : messaging::messaging_error::OTHER_FAILURE));
  }
  FUZZ_CHECK(at == run.reports.size());

  // (A reply that holds the secrets' texts itself proves nothing.)
  const std::string whole(reinterpret_cast<const char*>(data), size);
  if (whole.find("Kx") != std::string::npos) return 0;
  std::vector<messaging::messaging_error> all = reported;
  all.insert(all.end(), run.reports.begin(), run.reports.end());
  for (const auto& error : all) {
    FUZZ_CHECK(error.text.find(kAuth) == std::string::npos);
    FUZZ_CHECK(error.text.find(kSubKey) == std::string::npos);
  }
  for (const std::string& line : fuzz::LogLines::get().lines()) {
    FUZZ_CHECK(line.find(kAuth) == std::string::npos);
    FUZZ_CHECK(line.find(kSubKey) == std::string::npos);
  }
  return 0;
}
