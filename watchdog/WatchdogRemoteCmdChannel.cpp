/*
 * Sends the watchdog's commands and answers over the dispatcher's link, while the base channel
 * keeps track of the replies. Both kinds are turned into an AgentCommand and meet in postCommand,
 * which drops the message if the dispatcher no longer exists.
 */
#include "watchdog/WatchdogRemoteCmdChannel.h"

#include <limits>

#include "watchdog/WSWatchdogMessageDispatcher.h"

WatchdogRemoteCmdChannel::WatchdogRemoteCmdChannel(const std::shared_ptr<WSWatchdogMessageDispatcher>& dispatcher,
                                                   std::uint32_t timeoutSeconds,
                                                   std::chrono::milliseconds secondLength)
    : dispatcher_(dispatcher), timeoutSeconds_(timeoutSeconds), log_(logger::get_logger("CmdChannel")) {
  setSecondLength(secondLength);
}

// Clamps to the signed range, since a large value could turn negative in the cast: 60 stays 60,
// and 4000000000 becomes 2147483647.
std::int32_t WatchdogRemoteCmdChannel::readTimeout() {
  constexpr std::uint32_t largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(timeoutSeconds_ > largest ? largest : timeoutSeconds_);
}

const char* WatchdogRemoteCmdChannel::requestSessionName() const { return SessionNames::WATCHDOG; }

void WatchdogRemoteCmdChannel::sendRequestToPeer(const std::shared_ptr<CommandRequest>& request) {
  logSentRequest(*request);
  postCommand(linkMessageOf(*request));
}

void WatchdogRemoteCmdChannel::sendResponseToPeer(const std::shared_ptr<CommandResponse>& response) {
  postCommand(linkMessageOf(*response));
}

void WatchdogRemoteCmdChannel::postCommand(const AgentCommand& message) {
  // The locked pointer keeps the dispatcher alive until post returns, even if its owner releases
  // it meanwhile.
  const std::shared_ptr<WSWatchdogMessageDispatcher> dispatcher = dispatcher_.lock();
  if (!dispatcher) {
    if (log_->is_enabled(logger::debug)) log_->debug("cannot get dispatcher to send command");
    return;
  }
  dispatcher->post(message);
}
