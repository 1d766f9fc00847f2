// The control-channel protocol of a logged-on session: perform transfer, the incoming line handler,
// the package definition, numbered agent commands, heartbeats, statistics lines and the terminate
// sequence. The texts come from session_control_lines.h; this file holds the session's side (locks,
// channel calls, notifications, timers).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/msg_record.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/net_host_name.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sev_context.h"
#include "engine/platform/str_number.h"
#include "engine/platform/time_clock.h"
#include "engine/platform/sys_event.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// Compared in handle_line: the agent's start line activates the session only when the data channel
// has already reached this value.
constexpr int32_t kDataChannelActive = 5;
constexpr int32_t kDataChannelTerminating = 6;

// Shared by the sessions of the process and read again at each arming, so a new value takes effect
// from the next registration and leaves a timer that is already running as it is.
std::atomic<int32_t> g_heartbeat_period_ms{SESSION_HEARTBEAT_PERIOD_MS};

// Null when no entry is current or the entry has no host. Callers put in their own fallback text
// before the result reaches a format string.
const char* current_server(tecl_session* session) {
  return session->current_entry != nullptr && session->current_entry->server_host != nullptr ? session->current_entry->server_host
                                                                                              : nullptr;
}

void heartbeat_timer(void* user, sev_timer* timer, sev_context* context);

// One-shot registration: the callback has to call this again to keep the heartbeat going. The
// handle it stores is what session_control_arm_heartbeat checks before it registers a timer.
void register_heartbeat(tecl_session* session) {
  sev_register_timer_ms(session->events, g_heartbeat_period_ms.load(), 0, heartbeat_timer, session, &session->heartbeat_timer);
}

void stats_timer(void* user, sev_timer*, sev_context*) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "Peer statistics update timer callback invoked\n");
  session_lock_control(session);
  // Clearing the handle lets session_control_arm_statistics register a new timer.
  session->statistics_timer = nullptr;  // a one-shot timer is gone once it has fired
  session_unlock_control(session);
  session_send_stats_update(session);
  session_post_stats_snapshot(session);
  session_lock_control(session);
  // The control lock was released while the statistics went out, so the transfer may have ended
  // meanwhile. Testing the flag under the lock keeps a finished session from getting another
  // timer. The period is held in seconds: 5 becomes 5000 ms.
  if (!session->terminating)
    sev_register_timer_ms(session->events, session->statistics_period * 1000, 0, stats_timer, session, &session->statistics_timer);
  session_unlock_control(session);
  SESSION_LOG(session, "Peer statistics update timer callback complete\n");
}

// Watches for a silent peer. handle_line counts the lines that arrive; each tick with a count
// above zero clears both counters, and each tick without one adds a silent period. With a limit of
// 3, say, two silent ticks only raise the counter and the third in a row ends the transfer, while
// a single line in between starts the count afresh.
void heartbeat_timer(void* user, sev_timer*, sev_context*) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "Session heartbeat timer callback invoked\n");
  session_lock_control(session);
  session->heartbeat_timer = nullptr;
  if (!session->terminating) {
    if (session->messages_since_heartbeat > 0) {
      session->silent_periods = 0;
      session->messages_since_heartbeat = 0;
    } else if (++session->silent_periods >= SESSION_SILENT_PERIODS_LIMIT) {
      const char* server = current_server(session);
      SESSION_REPORT(session, 60065, 0, "type='slave' host='%s' sec='%d'", server != nullptr ? server : "Unknown host name",
                     SESSION_SILENT_PERIODS_LIMIT * SESSION_HEARTBEAT_PERIOD_MS / 1000);
      // Takes the control lock a second time on this thread, so that lock has to stay re-entrant.
      // The return below skips the registration, which leaves the ended session without a
      // heartbeat timer.
      session_terminate_transfer(session, COMPLETION_HEARTBEAT);
      session_unlock_control(session);
      SESSION_LOG(session, "Session heartbeat timer callback completes\n");
      return;
    }
    const int32_t state = session->control_channel_state;
    // Our own heartbeat goes out only if the agent asked for it with "#agent_do_heartbeats" and
    // has since been given the package. Before that the tick does nothing but check for silence.
    if ((state == CONTROL_AGENT_INIT_2 || state == CONTROL_AGENT_ACTIVE) && session->heartbeats_requested &&
        session->control_channel != nullptr)
      channel_enqueue_line(session->control_channel, "command: heartbeat\n");
    // The timer re-arms in every state before the end: a peer that stalls while the agent is still
    // launching must end in the silence code rather than leave the transfer waiting for ever.
    register_heartbeat(session);
  }
  session_unlock_control(session);
  SESSION_LOG(session, "Session heartbeat timer callback completes\n");
}

// The agent's command (text after "command: "); control lock held.
void agent_command(tecl_session* session, const char* text) {
  SESSION_LOG(session, "Agent command received: %s\n", text);
  if (strncmp(text, "BROKERCMD", 9) == 0) {
    // Accepts the word with or without a space after it: "BROKERCMD <a>" posts "<a>", and a bare
    // "BROKERCMD" posts an empty string.
    const char* xml = strncmp(text, "BROKERCMD ", 10) == 0 ? text + 10 : text + 9;
    char* copy = strdup(xml);
    // The text lies in a line buffer that is reset once the line is handled, so the notification
    // needs its own copy. A post that returns 1 takes over the copy; with any other result it
    // still belongs to us and is freed here.
    if (copy != nullptr && notify_post(session->notifications, session, copy, NOTIFY_REMOTE_COMMAND) != 1) free(copy);
  }
  // A completion counts only while the session waits for it; in other states the line has no
  // effect beyond the log. Broker commands also leave here, since their text does not begin with
  // "complete ".
  if (session->state != SESSION_WAITING_AGENT_COMPLETION || strncmp(text, "complete ", 9) != 0) return;
  int32_t code = 0;
  if (!session_parse_completion_code(text + 9, &code)) {
    // No number, or -1: a protocol error, never a success.
    SESSION_REPORT(session, 41133, 0, "cmd='%s'", text);
    code = COMPLETION_COMMUNICATION;
  }
  // The statistics lock is taken inside the control lock. Keep that order: taking the control lock
  // while holding the statistics lock could deadlock against this path.
  session_lock_stats(session);
  // The agent's number is not final: our own failure counters may replace it with a more exact
  // cause, so the steps below must use the switched code.
  const int32_t switched = session_switch_exit_code(code, &session->stats);
  if (switched != code) {
    if (switched == COMPLETION_PERMISSION)
      SESSION_LOG(session, "Switching exit code from: %d to %d due to permission errors\n", code, switched);
    else
      SESSION_LOG(session, "Switching exit code from: %d to %d\n", code, switched);
  }
  session_unlock_stats(session);
  if (session->control_channel != nullptr) {
    if (switched == COMPLETION_CANCELLED) channel_kick_incoming(session->control_channel);
    // session_terminate_transfer shuts this channel down again, so the call has to tolerate being
    // repeated. Coming first, this one carries the reason for a normal end.
    channel_shutdown(session->control_channel, "The session is complete");
  }
  session_terminate_transfer(session, switched);
}

// One complete line, handled by the control channel state; control lock held.
void handle_line(tecl_session* session, const char* line) {
  SESSION_LOG(session, "Received a control channel message: %s\n", line);
  // Counted before the line is examined, so even an unknown or unexpected line proves to
  // heartbeat_timer that the peer is alive.
  ++session->messages_since_heartbeat;
  if (channel_parse_pc_message(session->control_channel, line)) {
    session_terminate_transfer(session, COMPLETION_AUTHORIZATION);
    return;
  }
  // A message record may start part way into the line; the part from its offset goes to the event
  // reporter, whose user_data must therefore be a msg_system. Records return here and do not reach
  // the state-dependent handling below, and only a few message ids end the transfer.
  if (msg_record_offset(line) >= 0) {
    msg_deliver_record(static_cast<msg_system*>(session->callbacks->event_reporter.user_data), line + msg_record_offset(line));
    const int32_t code = session_record_completion_code(msg_get_mid(line + msg_record_offset(line)));
    if (code >= 0) session_terminate_transfer(session, code);
    return;
  }
  char source[128] = "";
  char information[256] = "";
  const char* text = line;
  const char* agent = current_server(session);
  // On success the source names the agent for reports and text moves past the parsed part.
  // Otherwise text is set back to the whole line, in case the parser moved it.
  if (msg_parse_source(line, source, information, &text) == 1) {
    if (source[0] != '\0') agent = source;
  } else {
    text = line;
  }
  if (agent == nullptr) agent = "";
  // Points into the caller's line buffer, like text, and is valid only until this function
  // returns. Whatever has to outlive the call, such as the host name, is duplicated.
  const char* rest = text;
  switch (session_classify_line(session->control_channel_state, text, &rest)) {
    case LINE_LAUNCHED:
      // From here the end of the stream is expected: session_control_incoming takes it as the SSL
      // hand-over instead of a lost connection.
      session_set_control_state(session, CONTROL_WAITING_SSL_DISCONNECT);
      break;
    case LINE_REINITIALIZE_SSL:
      if (channel_renegotiate_ssl(session->control_channel, 0) == 1)
        session_set_control_state(session, CONTROL_AGENT_INIT_1);
      else
        session_terminate_transfer(session, COMPLETION_AUTHENTICATION);
      break;
    case LINE_HEARTBEATS_REQUESTED:
      session->heartbeats_requested = 1;
      break;
    case LINE_GET_PACKAGE:
      // The state advances only after the package has been handled successfully, because in the
      // next state the classifier accepts the agent's host name and port lines.
      if (session_handle_agent_command(session) == 1)
        session_set_control_state(session, CONTROL_AGENT_INIT_2);
      else
        session_terminate_transfer(session, COMPLETION_PACKAGE_DEFINITION);
      break;
    case LINE_UNEXPECTED:
      SESSION_REPORT(session, 41108, 2, "agent='%s' msg='%s'", agent, text);
      break;
    case LINE_HOSTNAME:
      // The old name is freed only once the new one has passed the length check; a name that fails
      // ends the transfer.
      if (net_check_host_name_length(rest, session->callbacks) == 1) {
        free(session->remote_host);
        session->remote_host = strdup(rest);
      } else {
        session_terminate_transfer(session, COMPLETION_TRANSFER_ERRORS);
      }
      break;
    case LINE_DATA_CHANNEL_PORT:
      SESSION_LOG(session, "Data channel port received: %s\n", rest);
      session_open_data_channel(session, rest);
      break;
    case LINE_UDP_SESSION_PORT: {
      int32_t port = 0;
      // str_to_int32 returns 0 on success, so text that is not a number leaves the earlier port in
      // place.
      if (str_to_int32(rest, &port) == 0) session->server_port = port;
      break;
    }
    case LINE_AGENT_STARTED:
      session_set_control_state(session, CONTROL_AGENT_ACTIVE);
      // Activation needs both the agent's start line and an active data channel. If the channel is
      // not active yet, only the control state changes here.
      if (session->data_channel_state == kDataChannelActive) {
        session_data_channel_ready(session);
        session_activate(session);
      }
      break;
    case LINE_PREPACKAGE_FAILS: {
      const char* server = current_server(session);
      SESSION_REPORT(session, 41139, 0, "server='%s'", server != nullptr ? server : "");
      session_terminate_transfer(session, COMPLETION_PREPACKAGE);
      break;
    }
    case LINE_CONTROL_MESSAGE: {
      SESSION_LOG(session, "Control message received: %s\n", text);
      // The classifier has already matched the escape character at text[0], so reading text[1]
      // stays within the string. After "FILE_RENAMED_AT_TGT:a.txt" the marker ends up at "a.txt".
      const char* marker = text[1] == 'N' ? strstr(text, "FILE_RENAMED_AT_TGT:") : nullptr;
      if (marker != nullptr) {
        marker += strlen("FILE_RENAMED_AT_TGT:");
        SESSION_LOG(session, "File name collision message received: %s\n", marker);
        char* copy = strdup(marker);
        if (copy != nullptr && notify_post(session->notifications, session, copy, NOTIFY_FILE_NAME_COLLISION) != 1) free(copy);
      }
      break;
    }
    case LINE_STATS_UPDATE:
      session_on_stats_update(session, rest);
      break;
    case LINE_SLAVE_DONE:
      session_on_slave_done(session, rest);
      break;
    case LINE_AGENT_COMMAND:
      agent_command(session, rest);
      break;
    case LINE_NOTHING:
      break;
  }
}

}  // namespace

// May be called repeatedly: a pending timer is left alone, and without an event context nothing is
// registered.
void session_control_arm_heartbeat(tecl_session* session) {
  if (session->events != nullptr && session->heartbeat_timer == nullptr) register_heartbeat(session);
}

void session_control_arm_statistics(tecl_session* session) {
  if (session->events != nullptr && session->statistics_timer == nullptr)
    sev_register_timer_ms(session->events, session->statistics_period * 1000, 0, stats_timer, session, &session->statistics_timer);
}

// Zero or a negative value restores the default period.
void session_set_heartbeat_period_ms(int32_t period_ms) {
  g_heartbeat_period_ms.store(period_ms > 0 ? period_ms : SESSION_HEARTBEAT_PERIOD_MS);
}

// The change and its notification happen under one hold of the control lock, so notifications are
// queued in the order of the changes. The state number travels inside the pointer argument; the
// receiver must not dereference or free it, unlike the text notifications.
void session_set_control_state(tecl_session* session, int32_t state) {
  session_lock_control(session);
  session->control_channel_state = state;
  SESSION_LOG(session, "The session control channel state is now: %s\n", session_control_state_name(state));
  notify_post(session->notifications, session, reinterpret_cast<void*>(static_cast<intptr_t>(state)), NOTIFY_CONTROL_CHANNEL_STATUS);
  session_unlock_control(session);
}

void session_send_agent_command(tecl_session* session, const char* text) {
  session_lock_control(session);
  if (session->control_channel != nullptr) {
    // The extra 32 bytes cover what surrounds the text: "command: " takes 9, a 32-bit number at
    // most 11, the newline and terminator 2, together 22.
    std::string buffer(SESSION_COMMAND_BUFFER_SIZE + 32, '\0');
    // Numbering and queueing share one hold of the lock, so commands enter the channel in the
    // order of their numbers. Without a channel no number is used up.
    session_format_agent_command(buffer.data(), buffer.size(), session->agent_command_counter++, text);
    channel_enqueue_line(session->control_channel, buffer.c_str());
  }
  session_unlock_control(session);
}

void session_send_stats_update(tecl_session* session) {
  if (session->terminating) return;
  session_lock_stats(session);
  char line[SESSION_STATS_LINE_SIZE];
  // The statistics lock is held over the formatting so that the counters in one line belong
  // together. A line that does not fit the buffer is dropped; the next period sends current totals
  // anyway.
  if (session_format_stats_line(line, sizeof line, &session->stats, session->direction == 0, &session->initial_throttle_pending) &&
      session->control_channel != nullptr)
    channel_enqueue_line(session->control_channel, line);
  session_unlock_stats(session);
}

// The common end for errors, cancellation and normal completion. The first call does the work and
// later ones return at once, so callers need not check whether the session is already ending. It
// locks for itself but may also be called with the control lock held.
void session_terminate_transfer(tecl_session* session, int32_t code) {
  session_lock_control(session);
  if (session->terminating) {
    session_unlock_control(session);
    return;
  }
  // Set before the steps below so that a nested call returns early and the timer callbacks stop
  // re-arming.
  session->terminating = 1;
  SESSION_LOG(session, "Terminate transfer invoked with completion code %d\n", code);
  if (session->data_channel_state != kDataChannelTerminating) {
    session->data_channel_state = kDataChannelTerminating;
    SESSION_LOG(session, "The session data channel state is now: %s\n", "being terminated");
    notify_post(session->notifications, session, reinterpret_cast<void*>(static_cast<intptr_t>(kDataChannelTerminating)),
                NOTIFY_DATA_CHANNEL_STATUS);
  }
  // session_set_control_state also posts the notification; the test avoids announcing the same
  // state twice.
  if (session->control_channel_state != CONTROL_TERMINATING) session_set_control_state(session, CONTROL_TERMINATING);
  for (tecl_channel* channel : {session->data_channel, session->control_channel}) {
    if (channel == nullptr) continue;
    if (code == COMPLETION_CANCELLED) channel_kick_incoming(channel);
    channel_shutdown(channel, "The transfer is terminating");
  }
  // A code recorded earlier wins over the one passed in, which keeps the first known cause.
  if (session->completion_code == 0) session->completion_code = code;
  if (session->events != nullptr) sevAbort(session->events);
  session_unlock_control(session);
  // Work threads waiting for work or for a buffer see the end.
  for (const stream_record& stream : session->streams)
    if (stream.event != SYS_NONE) sys_event_signal(stream.event);
}

void session_control_incoming(void* user, tecl_channel*) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "The control channel incoming callback is invoked\n");
  session_lock_control(session);
  tecl_channel* channel = session->control_channel;
  // Relies on CONTROL_TERMINATING being numbered above the states in which lines are still read.
  if (session->control_channel_state < CONTROL_TERMINATING && channel != nullptr) {
    // An unfinished line from the previous call is continued in its own buffer; a new buffer is
    // fetched only when none is held.
    channel_line_assembly* buffer = session->control_line != nullptr ? session->control_line : channel_get_buffer(channel);
    if (buffer == nullptr) {
      channel_disable_incoming(channel, "No available buffers");
    } else {
      // Ownership moves to this call. Only the incomplete branch gives the buffer back to the
      // session; the other branches release it at the end.
      session->control_line = nullptr;
      int32_t error = 0;
      const int32_t result = channel_readline(channel, buffer->position, buffer->room, &error);
      bool release = true;
      if (result == CH_READ_TRUNCATED) {
        SESSION_LOG(session, "Received a truncated control channel message: %s...\n", buffer->text);
        // The flag outlives this call. The start of the overlong line is dropped now, its
        // remainder is discarded when the line end arrives, and clearing the flag then lets the
        // next line be handled normally.
        session->control_line_truncated = 1;
      } else if (result == CH_READ_ERROR) {
        SESSION_LOG(session, "Error reading from the control channel: %s\n", err_text(error));
        session_terminate_transfer(session, COMPLETION_CONNECTION);
      } else if (result == CH_READ_INCOMPLETE) {
        // Only the new bytes are measured, since position marks where this read began. After
        // "comm" position moves up by 4 and room shrinks by 4, so a following "and: x" completes
        // "command: x" in text.
        const auto more = static_cast<int32_t>(strlen(buffer->position));
        buffer->position += more;
        buffer->room -= more;
        session->control_line = buffer;
        release = false;
        if (more > 0)
          SESSION_LOG(session,
                      session->control_line_truncated ? "Received %d more bytes of control channel truncated message: %s\n"
                                                      : "Received %d more bytes of control channel message: %s\n",
                      more, buffer->text);
      } else if (result == CH_READ_EOF) {
        if (session->control_channel_state == CONTROL_WAITING_SSL_DISCONNECT) {
          SESSION_LOG(session, "Expected control channel SSL renegotiation disconnect\n");
          session_set_control_state(session, CONTROL_WAITING_SSL_RECONNECT);
          channel_ssl_detach(channel);
        } else {
          SESSION_LOG(session, "End of file on the control channel\n");
          session_terminate_transfer(session, COMPLETION_CONNECTION);
        }
      } else if (session->control_line_truncated) {
        SESSION_LOG(session, "Discarded a control channel truncated message: %s\n", buffer->text);
        session->control_line_truncated = 0;
      } else {
        // Passes the line from its start in text, not from position, which may lie in the middle
        // after several reads. The classifier compares whole strings, so the line must come
        // without its newline.
        handle_line(session, buffer->text);
      }
      if (release) {
        // Position and room are reset before the release so that the next user of the buffer
        // starts with an empty line and full room.
        buffer->position = buffer->text;
        buffer->room = CHANNEL_LINE_BUFFER_SIZE;
        buffer->text[0] = '\0';
        channel_release_buffer(channel, buffer);
      }
    }
  }
  session_unlock_control(session);
  SESSION_LOG(session, "The control channel incoming callback completes\n");
}
