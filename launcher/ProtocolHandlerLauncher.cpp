/*
 * Hands one browser request to the transfer client and waits for its answer. launch builds the
 * connector, connects and runs sendMessage on the calling thread, while answers come in through
 * onMessage, the connector's callback. The two sides meet in ack_, guarded by ackMutex_, and in
 * timer_, which onMessage cancels to wake the waiting loop. The setters have to be called before
 * launch to count for that hand-off.
 */
#include "launcher/ProtocolHandlerLauncher.h"

#include <exception>

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "launcher/WSLauncherConnector.h"
#include "logging/LogText.h"
#include "modules/AgentCommand.h"

namespace {

constexpr const char* kOk = "interactive_request_ok";
constexpr const char* kFailed = "interactive_request_failed";

}  // namespace

ProtocolHandlerLauncher::ProtocolHandlerLauncher(HandOffTiming timing)
    : log_(logger::get_logger("ProtocolHandlerLauncher")), timing_(timing.completed()) {}

ProtocolHandlerLauncher::~ProtocolHandlerLauncher() {
  // The connector's callback points at this object.
  if (connector_) connector_->setMessageCallback(nullptr);
}

void ProtocolHandlerLauncher::setAckTimeout(std::uint32_t milliseconds) {
  ackTimeout_ = milliseconds;
  log_->debug("ack timeout is set to : ", milliseconds);
}

Json::Value ProtocolHandlerLauncher::requestFrame(const std::string& payload) {
  Json::Value frame(Json::objectValue);
  frame["type"] = "cmd";
  frame["cmd"] = AgentCommandNames::INTERACTIVE_REQUEST;
  frame["params"] = payload;
  return frame;
}

void ProtocolHandlerLauncher::launch(std::uint16_t port, const std::string& payload, const std::string& analyticsUrl,
                                     const fileops::FilePath& applicationFolder) {
  try {
    connector_ = std::make_shared<WSLauncherConnector>(applicationFolder, timing_);
    // Set before init, so that a message arriving early already finds its handler.
    connector_->setMessageCallback([this](const WSConnector::MessagePtr& message) { onMessage(message); });
    connector_->init(port, analyticsUrl);
    const std::chrono::milliseconds budget(clientJustStarted_ ? ackTimeout_ : 0);
    if (connector_->connectWithRetries(budget)) sendMessage(requestFrame(payload));
  } catch (const std::exception& error) {
    log_->error("error when running websocket ", error.what());
  }
  // On every path: a connector whose I/O thread runs is stopped and joined here.
  if (connector_) {
    try {
      connector_->stop();
      connector_->join();
    } catch (const std::exception& error) {
      log_->error("error when running websocket ", error.what());
    }
  }
  // Cleared after the join, when the I/O thread can no longer record an answer. A leftover AckOk
  // would otherwise end the loop of a second launch after its first wait, whatever the client
  // answered.
  setAck(AckNone);
}

// With a timeout of 500 ms and a client that answers "interactive_request_failed" after 50 ms,
// frames go out at 0 and 250 ms. At 500 ms the elapsed time equals the timeout and the loop ends
// after two sends.
void ProtocolHandlerLauncher::sendMessage(const Json::Value& frame) {
  const auto start = timing_.now();
  const std::chrono::milliseconds ackTimeout(ackTimeout_);
  while (ackTimeout.count() > 0) {
    // An answer to an earlier frame that came after its wait must not end this one.
    timer_.reset();
    connector_->sendJson(frame);
    timing_.waitForAnswer(timer_, ackTimeout);
    {
      // AckFailed does not leave the loop: it has only cut the wait short, and the pause below
      // spaces the next send.
      std::lock_guard<std::mutex> lock(ackMutex_);
      if (ack_ == AckOk) {
        log_->debug("received success ack. Exiting sendMessage loop");
        return;
      }
    }
    timing_.sleep(kResendPause);
    {
      std::lock_guard<std::mutex> lock(ackMutex_);
      // The request reached the user process while we paused: never deliver it twice.
      if (ack_ == AckOk) {
        log_->debug("received success ack. Exiting sendMessage loop");
        return;
      }
      ack_ = AckNone;
    }
    if (timing_.now() - start >= ackTimeout) break;
  }
  log_->debug("exited sendMessage loop");
}

void ProtocolHandlerLauncher::onMessage(const WSConnector::MessagePtr& message) {
  Json::Value value;
  // A null or unparsable message becomes a null JSON value. It then has no string "type", so it
  // ends in the last branch as an unknown message instead of failing.
  if (!message || !JsonValueHelper::parseText(message->payload, value, false)) value = Json::Value();
  const Json::Value* typeMember = JsonValueHelper::findMember(value, "type");
  const std::string type = typeMember != nullptr && typeMember->isString() ? typeMember->asString() : "";
  if (type == kOk) {
    log_->debug("Received ", type, " acknowledgement from TessarinClient");
    // The answer is recorded before the cancel, because the loop reads ack_ as soon as it wakes.
    // In the other order it could still see AckNone.
    setAck(AckOk);
    timer_.cancel();
  } else if (type == kFailed) {
    const Json::Value* reason = JsonValueHelper::findMember(value, "payload");
    const std::string because = reason != nullptr && reason->isString() ? reason->asString() : "";
    log_->debug("Received ", type, " acknowledgement from TessarinClient: ", logger::escaped(because));
    setAck(AckFailed);
    timer_.cancel();
  } else if (log_->is_enabled(logger::debug)) {
    log_->debug("Received unknown message with payload: ",
                TransferConfigMask::mask(JsonValueHelper::styledText(value)));
  }
}

void ProtocolHandlerLauncher::setAck(ProtocolHandlerLauncherAck ack) {
  std::lock_guard<std::mutex> lock(ackMutex_);
  ack_ = ack;
}
