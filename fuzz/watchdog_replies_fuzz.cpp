// The replies the transfer client sends back on the local link, to the user process's command channel
// (the controller's "CmdChannel" module, which leaves through the agent link) and to the watchdog's (its
// frames come through the watchdog's dispatcher). The first byte picks the process; then the requests
// each channel sends, and the frames or envelopes the peer sends, answers to those requests (their id,
// any status and payload) among arbitrary text.
//
// Properties, once the channel has stopped and every thread it ran has ended:
// - every sent request leaves as exactly one "rmtcmd" link message whose params are exactly
//   {"payload": envelope}, the envelope carrying the request's id and the process's session name;
// - a request's callback runs once when an answer with its id came, with the first such answer's
//   status, and never when none came (the time-outs are far beyond the run);
// - the user process answers each received request of a command it handles exactly once, under the
//   request's id, and nothing else; the watchdog, which handles no command, sends nothing but its
//   requests;
// - no secret of a request, a reply or an answer reaches a log line, and every log line is one line.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/FilePath.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "modules/AgentCommand.h"
#include "modules/Command.h"
#include "modules/UserRemoteCmdChannel.h"
#include "watchdog/WSWatchdogMessageDispatcher.h"
#include "watchdog/WatchdogRemoteCmdChannel.h"

namespace {

constexpr const char* kSecret = "Qv7-secret-Qv7";
constexpr const char* kHandled = "echo";

// Every link message a channel sent, in order.
struct Sent {
  std::mutex mutex;
  std::vector<AgentCommand> messages;
  void add(const AgentCommand& message) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
  }
};
Sent sent;

class CapturingUserChannel : public UserRemoteCmdChannel {
 protected:
  void sendToAgent(const AgentCommand& command) override { sent.add(command); }
};

class CapturingDispatcher : public WSWatchdogMessageDispatcher {
 public:
  explicit CapturingDispatcher(const fileops::FilePath& folder) : WSWatchdogMessageDispatcher(folder) {}
  void post(const AgentCommand& command) override { sent.add(command); }
};

std::shared_ptr<CapturingDispatcher>& dispatcher() {
  static auto* made = new std::shared_ptr<CapturingDispatcher>(
      std::make_shared<CapturingDispatcher>(fileops::FilePath(fuzz::Scratch::get().file("app"))));
  return *made;
}

// A payload that holds a secret beside the peer's text.
std::string secretPayload(const std::string& text) {
  Json::Value doc(Json::objectValue);
  doc["transferConfig"]["com.tessarin.interactivetransfer.engine.password"] = kSecret;
  doc["token"] = kSecret;
  doc["note"] = text;
  return JsonValueHelper::styledText(doc);
}

std::string envelope(const std::string& id, const std::string& name, const std::string& payload,
                     const std::string* status) {
  Json::Value doc(Json::objectValue);
  doc["cmdid"] = id;
  doc["cmdname"] = name;
  doc["payload"] = payload;
  doc["sessname"] = "TessarinClient";
  if (status) doc["status"] = *status;
  return JsonValueHelper::styledText(doc);
}

std::string linkFrame(const char* type, const std::string& payload) {
  Json::Value frame(Json::objectValue);
  frame["type"] = type;
  frame["payload"] = payload;
  return JsonValueHelper::compactText(frame);
}

struct Callback {
  std::mutex mutex;
  int calls = 0;
  std::string id;
  std::string status;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    fuzz::LogLines::get();
    for (const char* name : {"CmdChannel", "RemoteCmdTimer", "WSWatchdogMessageDispatcher",
                             "WSConnectorMessageDispatcher", "Command"})
      logger::get_logger(name)->set_level(logger::trace);
    return true;
  }();
  (void)once;
  fuzz::LogLines::get().clear();
  {
    std::lock_guard<std::mutex> lock(sent.mutex);
    sent.messages.clear();
  }
  const std::string whole(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider input(data, size);
  const bool watchdog = input.ConsumeBool();

  std::shared_ptr<RemoteCmdChannel> channel;
  if (watchdog) {
    auto made = std::make_shared<WatchdogRemoteCmdChannel>(dispatcher(), 3600);
    made->initialize();
    dispatcher()->setCommandChannel(made);
    channel = made;
  } else {
    channel = std::make_shared<CapturingUserChannel>();
    channel->setTimeoutThreshold(3600);
    RemoteCmdChannel* raw = channel.get();
    channel->registerCommandHandler(kHandled, [raw](std::shared_ptr<CommandRequest> request) {
      auto answer = std::make_shared<CommandResponse>(request);
      answer->setStatus(CommandStatus::OK);
      answer->setPayload(secretPayload(request->getPayload()));
      raw->sendResponse(answer);
    });
  }
  channel->start();

  // The requests this process sends.
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  std::vector<std::shared_ptr<CommandRequest>> requests;
  std::vector<std::shared_ptr<Callback>> callbacks;
  for (std::size_t i = 0; i < count; ++i) {
    auto request = std::make_shared<CommandRequest>();
    // The process's own names are printable and its payloads well-formed text (the JSON writer would
    // replace what is not).
    std::string name = input.ConsumeRandomLengthString(16);
    bool printable = fuzz::validUtf8(name);
    for (char c : name) printable = printable && (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    if (!printable) name = CommandNames::SET_BANDWIDTH;
    std::string note = input.ConsumeRandomLengthString(32);
    if (!fuzz::validUtf8(note)) note.clear();
    request->setCommandName(name);
    request->setPayload(secretPayload(note));
    auto callback = std::make_shared<Callback>();
    callback->id = request->getCommandId();
    channel->sendRequest(request, [callback](std::shared_ptr<CommandResponse> response) {
      std::lock_guard<std::mutex> lock(callback->mutex);
      ++callback->calls;
      callback->status = response ? response->getStatus() : "<null>";
      if (response && response->getCommandId() != callback->id) callback->status = "<wrong id>";
    });
    requests.push_back(request);
    callbacks.push_back(callback);
  }

  // What the peer sends: answers to a sent request, requests, or arbitrary text.
  std::vector<std::string> firstStatus(count);
  std::vector<bool> answered(count, false);
  std::multiset<std::string> expectedAnswers;
  while (input.remaining_bytes() > 0) {
    const int kind = input.ConsumeIntegralInRange<int>(0, 3);
    const std::string text = input.ConsumeRandomLengthString(64);
    std::string frameType;
    std::string payload;
    if (kind == 0 && count > 0) {
      const std::size_t which = input.ConsumeIntegralInRange<std::size_t>(0, count - 1);
      const std::string status = input.ConsumeRandomLengthString(8);
      payload = envelope(requests[which]->getCommandId(), requests[which]->getCommandName(), secretPayload(text),
                         &status);
      // The status as the envelope carries it (the writer replaces bytes that are not UTF-8).
      if (!answered[which]) firstStatus[which] = CommandResponse(payload).getStatus();
      answered[which] = true;
      frameType = AgentCommandNames::REMOTE_RESPONSE;
    } else if (kind == 1) {
      const std::string id = input.ConsumeRandomLengthString(12);
      const bool handled = input.ConsumeBool();
      payload = envelope(id, handled ? kHandled : text, secretPayload(text), nullptr);
      if (handled && !watchdog) expectedAnswers.insert(CommandRequest(payload).getCommandId());
      frameType = AgentCommandNames::REMOTE_COMMAND;
    } else {
      // Arbitrary text, as a frame (watchdog) or an envelope (user process). The user process's
      // handler may answer it: what it reads decides.
      payload = text;
      frameType = kind == 2 ? AgentCommandNames::REMOTE_COMMAND : AgentCommandNames::REMOTE_RESPONSE;
      if (!watchdog && kind == 2) {
        CommandRequest read(text);
        if (read.getCommandName() == kHandled) expectedAnswers.insert(read.getCommandId());
      }
    }
    if (watchdog) {
      if (kind >= 2)
        dispatcher()->onMessage(input.ConsumeBool() ? text : linkFrame(frameType.c_str(), text));
      else
        dispatcher()->onMessage(linkFrame(frameType.c_str(), payload));
    } else if (frameType == AgentCommandNames::REMOTE_RESPONSE) {
      channel->onRecvResponse(std::make_shared<CommandResponse>(payload));
    } else {
      channel->onRecvRequest(std::make_shared<CommandRequest>(payload));
    }
  }

  channel->stop();
  channel->cleanup();
  if (watchdog) dispatcher()->clearCommandChannel();

  for (std::size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> lock(callbacks[i]->mutex);
    FUZZ_CHECK(callbacks[i]->calls == (answered[i] ? 1 : 0));
    if (answered[i]) FUZZ_CHECK(callbacks[i]->status == firstStatus[i]);
  }

  std::vector<AgentCommand> messages;
  {
    std::lock_guard<std::mutex> lock(sent.mutex);
    messages = sent.messages;
  }
  std::size_t at = 0;
  std::multiset<std::string> answers;
  const std::string sessionName = watchdog ? SessionNames::WATCHDOG : SessionNames::USER;
  for (const AgentCommand& message : messages) {
    const Json::Value& params = message.getParams();
    FUZZ_CHECK(params.isObject() && params.size() == 1 && params["payload"].isString());
    const std::string text = params["payload"].asString();
    if (message.getCommand() == AgentCommandNames::REMOTE_COMMAND) {
      // Requests leave in the order they were sent, before any answer can (the answers come after).
      FUZZ_CHECK(at < count);
      const CommandRequest read(text);
      FUZZ_CHECK(read.getCommandId() == requests[at]->getCommandId());
      FUZZ_CHECK(read.getCommandName() == requests[at]->getCommandName());
      FUZZ_CHECK(read.getSessionName() == sessionName);
      FUZZ_CHECK(read.getPayload() == requests[at]->getPayload());
      ++at;
    } else {
      FUZZ_CHECK(message.getCommand() == AgentCommandNames::REMOTE_RESPONSE);
      const CommandResponse read(text);
      FUZZ_CHECK(read.getStatus() == CommandStatus::OK);
      answers.insert(read.getCommandId());
    }
  }
  FUZZ_CHECK(at == count);
  FUZZ_CHECK(answers == expectedAnswers);

  const bool secretInInput = whole.find("Qv7") != std::string::npos || whole.find('\\') != std::string::npos;
  for (const std::string& line : fuzz::LogLines::get().lines()) {
    if (!secretInInput) FUZZ_CHECK(line.find(kSecret) == std::string::npos);
    const bool oneLine = line.substr(0, line.size() - 1).find_first_of("\r\n") == std::string::npos;
    if (!oneLine) std::fprintf(stderr, "log line: %s\n", line.c_str());
    FUZZ_CHECK(oneLine);
  }
  return 0;
}
