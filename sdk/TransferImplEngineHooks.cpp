// TransferImpl: what the engine's message and notification hooks do, and how events are published.

#include <cinttypes>
#include <cstring>

#include "engine/session/broker_command_info.h"
#include "sdk/TransferImpl.h"

namespace Plx {
namespace {

// Turns what the engine reports during a session into state changes, published events, log lines
// and updates of the statistics record. Coded text comes in through onEngineMessage and typed
// values through onEngineNotification, which passes broker commands to onServerCommand and
// connection records to onConnected. The state moves either through advanceState, which gives way
// to a cancel or a final state, or through exchangeState, which does not look at the old state.
// Events end in deliver, and emitEvent first filters them by type and state. failureMutex_ guards
// the failure text, statisticsMutex_ the statistics and the server name.
const char* const kTransportNames[] = {"unknown", "TCP", "UDP", "HTTP"};
const char* const kSchemeNames[] = {"unknown", "cvtcp", "cvwan", "http"};

// A text field of an engine record, up to its first NUL or its end.
std::string fieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// A failed exchange reloads current, so both loop conditions are checked again against what
// another thread has just stored. Only the thread whose exchange succeeds delivers the event. From
// CANCELING on nothing changes here; settleState is the way from there to a final state.
void TransferImpl::advanceState(int state) {
  int current = state_.load();
  while (current != state && current < CANCELING) {
    if (state_.compare_exchange_weak(current, state)) {
      deliver(std::make_shared<TransferStateEvent>(state, transferId_));
      return;
    }
  }
}

// Stores and publishes without looking at the old state, so the caller must decide beforehand
// whether the change is allowed. Repeating the same state would publish it again.
void TransferImpl::exchangeState(int state) {
  state_.exchange(state);
  deliver(std::make_shared<TransferStateEvent>(state, transferId_));
}

void TransferImpl::publishError(int errorType, const std::string& message) {
  deliver(std::make_shared<TransferError>(errorType, transferId_, message));
}

void TransferImpl::onEngineMessage(int code, const char* text, int severity) {
  logf(code == 60150 ? LogLevel::verbose : LogLevel::normal, "%s\n", text != nullptr ? text : "");
  // The first text of severity 0 is kept and later ones are ignored, until performAttempt clears
  // it. This comes before the table lookup, so a message that publishes no error can still explain
  // a FAILED end in runAttempts.
  if (severity == 0 && text != nullptr && *text != '\0') {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (failureReport_.empty()) failureReport_ = text;
  }
  const auto row = errorTable_.find(code);
  if (row == errorTable_.end()) return;
  const int state = state_.load();
  // These two lines tie codes to a phase: the first three codes count as errors only before
  // CONNECTED, the next three only while the state is exactly CONNECTED. For example, 41300 during
  // TRANSFERRING is logged but not published.
  if ((code == 41300 || code == 41400 || code == 41502) && state >= CONNECTED) return;
  if ((code == 41001 || code == 41111 || code == 60065) && state != CONNECTED) return;
  const char* rowText = row->second.text;
  // The table's own wording wins; a row without text falls back to the engine's message, and a
  // null message becomes an empty string.
  publishError(row->second.errorType, rowText != nullptr ? std::string(rowText) : std::string(text != nullptr ? text : ""));
}

// Depending on type, value is either a plain number or the address of a record or C string, so
// data may be used only in the cases that carry an address. Those cases check it for null first.
void TransferImpl::onEngineNotification(int type, uint64_t value) {
  const void* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(value));
  switch (type) {
    case ENGINE_SESSION_STATUS:
      logf(LogLevel::verbose, "CLNT_SESSION_STATUS event notification: state: %ld\n", static_cast<long>(value));
      if (value == 2) {
        log(LogLevel::verbose, "Core event notification: code: SES_ACTIVE\n");
        advanceState(TRANSFERRING);
      }
      break;
    case ENGINE_CONTROL_CHANNEL_STATUS:
      logf(LogLevel::verbose, "CLNT_CONTROL_CHANNEL_STATUS event notification: state: %ld\n", static_cast<long>(value));
      break;
    case ENGINE_DATA_CHANNEL_STATUS:
      logf(LogLevel::verbose, "CLNT_DATA_CHANNEL_STATUS event notification: state: %ld\n", static_cast<long>(value));
      break;
    case ENGINE_STATISTICS: {
      log(LogLevel::verbose, "CLNT_STATISTICS notification received\n");
      const auto* block = static_cast<const tecl_session_stats*>(data);
      // Progress is built only while progressOn_ is set, but the record is updated either way;
      // updateStatistics itself ignores a null block.
      if (block != nullptr && progressOn_.load()) onStatistics(*block);
      updateStatistics(block);
      break;
    }
    case ENGINE_SERVER_COMMAND:
      if (data != nullptr) onServerCommand(*static_cast<const broker_command_info*>(data));
      break;
    case ENGINE_PRE_FILE:
      if (data != nullptr) emitEvent(PRE_FILE_EVENT, {}, static_cast<const char*>(data));
      break;
    case ENGINE_PROTOCOL_FALLBACK: {
      const auto* record = static_cast<const EngineFallbackRecord*>(data);
      if (record == nullptr || record->flag == 0) break;
      if (record->kind == 1) {
        log(LogLevel::verbose, "CLNT_PROTOFALLBACK: TransferFallbackWarningText{threeStarService}{twoStarService}\n");
      } else if (record->kind == 3) {
        log(LogLevel::verbose, "CLNT_PROTOFALLBACK: TransferFallbackWarningText{twoStarService}{oneStarService}\n");
      }
      break;
    }
    case ENGINE_CONNECTION: {
      const auto* record = static_cast<const EngineConnectionRecord*>(data);
      if (record == nullptr) break;
      ConnectedServer server;
      // The number later indexes the two name tables, which have entries 0 to 3, so anything
      // outside that range becomes 0, "unknown".
      server.protocol = record->protocol >= 0 && record->protocol <= 3 ? record->protocol : 0;
      server.server = fieldText(record->server, sizeof record->server);
      const std::string relay = fieldText(record->relay, sizeof record->relay);
      // A relay equal to the server means a direct connection; leaving it empty makes onConnected
      // log the form without a relay.
      if (relay != server.server) server.relay = relay;
      onConnected(server);
      // The lock is taken only after onConnected has returned, so the event is not delivered while
      // statisticsMutex_ is held.
      std::lock_guard<std::mutex> lock(statisticsMutex_);
      connectedServer_ = server.server;
      break;
    }
    case ENGINE_NAME_COLLISION:
      if (data != nullptr) logf(LogLevel::verbose, "File name collision detected: %s\n", static_cast<const char*>(data));
      break;
    default:
      break;  // 5 (remote command) and unknown types carry nothing for the client
  }
}

void TransferImpl::onServerCommand(const broker_command_info& command) {
  const std::string manager = fieldText(command.manager_name, sizeof command.manager_name);
  switch (command.command_type) {
    case 0: {
      log(LogLevel::verbose, "SetBandwidth broker command received\n");
      logf(LogLevel::verbose, "Bandwidth command received with a throttle of %d\n", command.throttle);
      // The throttle is multiplied by 8 for the event, so 1000 is published as "8000". Widening to
      // 64 bits first keeps a large 32-bit value from overflowing.
      const std::map<std::string, std::string> properties = {
          {"SOURCE", manager == getHostName() ? "LOCAL" : "REMOTE"},
          {"BANDWIDTH_THROTTLE", std::to_string(static_cast<int64_t>(command.throttle) * 8)},
      };
      emitEvent(BANDWIDTH_THROTTLE_EVENT, properties, manager);
      break;
    }
    case 1:
      log(LogLevel::verbose, "SetUDPThreshold broker command received\n");
      logf(LogLevel::verbose, "UDP threshold command received, applying: ceiling: %d, floor: %d\n", command.ceiling,
           command.floor);
      break;
    case 2:
      log(LogLevel::verbose, "Cancel broker command received\n");
      emitEvent(TRANSFER_CANCELLED_EVENT, {{"SOURCE", manager}}, "");
      // The check avoids a second CANCELING event. cancelRequested_ stays unset here, so a
      // transfer that still ends with code 0 can settle as COMPLETED.
      if (state_.load() != CANCELING) exchangeState(CANCELING);
      break;
    case 3: {
      const std::string source = fieldText(command.command_source, sizeof command.command_source);
      logf(LogLevel::verbose, "Component wait broker command received: %llu\n",
           static_cast<unsigned long long>(command.queue_time_estimate));
      logf(LogLevel::verbose, "Wait command info - source=%s, manager=%s\n", source.c_str(), manager.c_str());
      emitEvent(TRANSFER_QUEUED, {{"WAIT_TIME_ESTIMATE", std::to_string(command.queue_time_estimate)}}, source);
      advanceState(QUEUED);
      break;
    }
    case 4:
      log(LogLevel::verbose, command.run_released != 0 ? "Component run broker command received, now running\n"
                                                      : "Component run broker command received, still queued\n");
      break;
    default:
      break;
  }
}

void TransferImpl::onConnected(const ConnectedServer& server) {
  // Checked again because the value is used as an index right here, whoever the caller is.
  // Protocol 2, for instance, logs "UDP" and sends "cvwan" as the event's message.
  const int protocol = server.protocol >= 0 && server.protocol <= 3 ? server.protocol : 0;
  if (server.relay.empty()) {
    logf(LogLevel::normal, "Successfully connected using '%s' to server: '%s'\n", kTransportNames[protocol],
         server.server.c_str());
  } else {
    logf(LogLevel::normal, "Successfully connected using '%s' to server: '%s' via relay: '%s'\n",
         kTransportNames[protocol], server.server.c_str(), server.relay.c_str());
  }
  emitEvent(PRE_TRANSFER_EVENT, {{"connected_server", server.server}, {"used_relay", server.relay}},
            kSchemeNames[protocol]);
}

void TransferImpl::emitEvent(int type, const std::map<std::string, std::string>& properties,
                             const std::string& message) {
  // Event types up to PRE_FILE_EVENT are dropped once a cancel is under way or the transfer has
  // ended; higher types still go out.
  if (type <= PRE_FILE_EVENT && state_.load() >= CANCELING) return;
  deliver(std::make_shared<TransferEvent>(type, transferId_, properties, message));
}

// Reports the retry number that setCurrentRetry stored, so it must be called after it. The lock
// covers only that read and is released before logging and delivery.
void TransferImpl::emitRestartEvent() {
  uint16_t retry = 0;
  {
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    retry = statistics_.currentRetry;
  }
  logf(LogLevel::verbose, "Generating restart event for attempts: %d\n", static_cast<int>(retry));
  emitEvent(RESTART_EVENT,
            {{"currentRetry", std::to_string(retry)}, {"maxRetries", std::to_string(getMaxRestarts())}},
            "Waiting for restart");
}

void TransferImpl::emitFinalEvent(int state) {
  const char* status = state == FAILED ? "FAILURE" : state == CANCELED ? "CANCELLED" : state == COMPLETED ? "SUCCESS" : "";
  const TransferStatistics statistics = getStatisticsWithFiles();
  // A direction other than 0 reports the configured destination_dir, or an empty string if none is
  // set; direction 0 reports "/".
  const std::string destination = statistics.direction != 0 ? valueOr("destination_dir", "") : "/";
  emitEvent(POST_TRANSFER_EVENT,
            {{"status", status},
             {"transferSize", std::to_string(statistics.totalTransferredBytes)},
             {"destination", destination}},
            status);
}

}  // namespace Plx
