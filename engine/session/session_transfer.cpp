// tecl_session_perform_transfer, the package definition, cancel and bandwidth commands, the
// statistics copies, activation and the completion check of a logged-on session.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/platform/prop_table.h"
#include "engine/platform/sev_context.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/session/broker_command_info.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_bandwidth.h"
#include "engine/session/session_broker.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/tecl_session_internal.h"
#include "engine/session/xmlrpc_command.h"

namespace {

// Every property and parameter looked up in this code is stored under this prefix, so callers pass
// the short name: "logging" is looked up as "com.tessarin.interactivetransfer.engine.logging".
constexpr char kPrefix[] = "com.tessarin.interactivetransfer.engine.";
// The data_channel_state value in which tecl_session_set_bandwidth applies a new limit directly to
// the data channel.
constexpr int32_t kDataChannelActive = 5;

std::string full_name(const char* name) { return std::string(kPrefix) + name; }

// The temporary string made by full_name lives until prop_get has returned, so the key pointer is
// valid for the lookup and must not be kept beyond it.
const char* property(tecl_session* session, const char* name) { return prop_get(session->properties, full_name(name).c_str()); }

// A session may have no parameter table at all; that reads the same as a missing parameter, null.
const char* parameter(tecl_session* session, const char* name) {
  return session->parameters != nullptr ? prop_get(session->parameters, full_name(name).c_str()) : nullptr;
}

// Presence decides, not content: either property selects the object agent even when its value is
// empty.
bool object_agent(tecl_session* session) {
  return property(session, "object_agent.profile_name") != nullptr || property(session, "object_agent.profile") != nullptr;
}

// Has the callback shape that the line builders expect, with the session as the user pointer.
// Without a control channel the line is dropped and 0 is returned. Callers hold the control lock,
// because the channel pointer is cleared under it when the transfer ends.
int32_t enqueue_control(void* user, const char* line) {
  auto* session = static_cast<tecl_session*>(user);
  return session->control_channel != nullptr ? channel_enqueue_line(session->control_channel, line) : 0;
}

// Returns a pointer into the current fallback entry, so the caller holds the fallback lock and
// copies the text before letting go of it. An absent entry or host gives an empty string, not
// null.
const char* current_server(tecl_session* session) {
  return session->current_entry != nullptr && session->current_entry->server_host != nullptr ? session->current_entry->server_host
                                                                                              : "";
}

// A copy of the live statistics with the channels' transport figures (tecl_session_get_stats).
void copy_stats(tecl_session* session, tecl_session_stats* stats) {
  // The stats and control locks are taken one after the other, not nested. The counters are
  // therefore consistent among themselves, while the channel figures may be slightly newer.
  session_lock_stats(session);
  *stats = session->stats;
  time_now_us(&stats->snapshot_time);
  session_unlock_stats(session);
  session_lock_control(session);
  tecl_channel* control = session->control_channel;
  tecl_channel* data = session->data_channel;
  // Cleared first so that a channel that does not exist reports zeros instead of the figures
  // copied from the live statistics.
  memset(&stats->control_channel, 0, sizeof stats->control_channel);
  memset(&stats->data_channel, 0, sizeof stats->data_channel);
  if (control != nullptr) channel_get_statistics(control, &stats->control_channel);
  if (data != nullptr) channel_get_statistics(data, &stats->data_channel);
  session_unlock_control(session);
}

// How long a cancel waits for its command to leave before the channels are shut down.
constexpr int kCancelDrainLimitMs = 500;

// True once the control channel has handed everything queued (the cancel command among it) to its
// transport, or when the transfer is already ending for another reason.
bool control_output_drained(tecl_session* session) {
  session_lock_control(session);
  bool drained = true;
  tecl_channel* channel = session->control_channel;
  if (!session->terminating && channel != nullptr) {
    // The channel lock is taken inside the control lock. Holding the control lock keeps
    // tecl_session_perform_transfer from detaching and closing the channel while its counter is
    // read.
    sys_lock_acquire(channel->lock, SYS_INFINITE);
    drained = channel->outgoing_registered == 0;
    sys_lock_release(channel->lock);
  }
  session_unlock_control(session);
  return drained;
}

// Does the waiting part of a cancel away from the caller's thread. It polls in steps of 2 ms, so
// at most 500 / 2 = 250 times, then ends the transfer whether or not the output has drained.
int32_t cancel_thread(void* user) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "The session cancel thread starts\n");
  // The cancel command was queued on the control channel; terminating shuts the channel down, so let
  // the command leave first (bounded: a stalled peer must not hold the cancel).
  for (int waited_ms = 0; waited_ms < kCancelDrainLimitMs && !control_output_drained(session); waited_ms += 2)
    sys_usleep(2000);
  session_terminate_transfer(session, COMPLETION_CANCELLED);
  SESSION_LOG(session, "The session cancel thread terminates\n");
  return 0;
}

// Notifications outlive the caller's record, so a heap copy is posted. A result of 1 from
// notify_post hands the copy over; with any other result it still belongs to this function and is
// freed. When memory runs out, the notification is skipped.
void notify_remote_command(tecl_session* session, const broker_command_info* record) {
  auto* copy = static_cast<broker_command_info*>(malloc(sizeof *record));
  if (copy == nullptr) return;
  *copy = *record;
  if (notify_post(session->notifications, session, copy, NOTIFY_REMOTE_COMMAND_CLIENT) != 1) free(copy);
}

// A WAN floor/ceiling command; the notified copy carries the effective entry's bandwidth when there is one.
void tecl_session_set_wan_limits(tecl_session* session, broker_command_info* record, const session_bandwidth_request* effective) {
  // A negative floor or ceiling means "not given". A record with floor 20 and ceiling -1 changes
  // the floor and leaves the ceiling as it was; with both negative nothing is sent or notified.
  if (record->command_type != 1 || (record->floor < 0 && record->ceiling < 0)) return;
  // tecl_session_set_bandwidth already holds the control lock when it calls this, so the code
  // depends on that lock being re-entrant.
  session_lock_control(session);
  if (record->floor >= 0) {
    SESSION_LOG(session, "The WAN acceleration floor has been set to %d by %s from %s\n", record->floor, record->issuer_name,
                record->manager_name);
    session->wan_floor = record->floor;
  }
  if (record->ceiling >= 0) {
    SESSION_LOG(session, "The WAN acceleration ceiling has been set to %d by %s from %s\n", record->ceiling, record->issuer_name,
                record->manager_name);
    session->wan_ceiling = record->ceiling;
  }
  char text[SESSION_COMMAND_BUFFER_SIZE];
  if (session_format_wan_command(text, sizeof text, record->floor, record->ceiling)) session_send_agent_command(session, text);
  // The throttle is replaced in a local copy, so the caller's record keeps the value it arrived
  // with.
  broker_command_info notified = *record;
  if (effective != nullptr) notified.throttle = effective->throttle;
  notify_remote_command(session, &notified);
  session_unlock_control(session);
}

}  // namespace

// Queues the opening lines and the execute command on the control channel, then stays in the event
// loop until the transfer ends. Afterwards it removes the timers, closes both channels and returns
// the session's completion code, 0 for success. server_host may be null; otherwise it must have
// room for TECL_SERVER_HOST_BUFFER_SIZE bytes, and it is left untouched when there is no current
// server.
int32_t tecl_session_perform_transfer(tecl_session* session, char* server_host) {
  if (session == nullptr) return COMPLETION_COMMUNICATION;
  session_lock_control(session);
  const session_zdx_values zdx{session->session_name,
                               session->control_channel != nullptr ? channel_get_agent_protocol(session->control_channel) : -1,
                               session->local_host,
                               session->local_account,
                               session->system_type,
                               session->statistics_period};
  session_build_zdx_lines(&zdx, enqueue_control, session);
  // The control state is set before incoming callbacks are enabled further down, so the first
  // reply is handled in the right state.
  session_set_control_state(session, session_first_control_state(session->encryption_mode));

  const char* logging = property(session, "logging");
  // Tracing needs "finer" or "finest" in any letter case. Another level, such as "fine", or no
  // property at all passes an empty option.
  const bool trace = logging != nullptr && (strcasecmp(logging, "finer") == 0 || strcasecmp(logging, "finest") == 0);
  const bool object = object_agent(session);
  SESSION_VERBOSE(session, object ? "Will execute Object agent\n" : "Will execute File agent\n");
  char execute[512];
  if (session_format_execute(execute, sizeof execute, object, session->direction == 1, session->encryption_mode, trace ? "-trace" : ""))
    enqueue_control(session, execute);
  SESSION_LOG(session, "Register incoming callbacks for the control channel (perform transfer).\n");
  if (session->control_channel != nullptr) channel_enable_incoming(session->control_channel, session_control_incoming, session);
  session->silent_periods = 0;
  session->messages_since_heartbeat = 0;
  session_control_arm_heartbeat(session);
  // Read while the lock is still held. A session that was ended during the set-up skips the event
  // loop and goes straight to the clean-up.
  const bool terminated_early = session->terminating;
  session_unlock_control(session);

  if (!terminated_early) sev_run(session->events);
  session_end_data_channel(session);

  session_lock_control(session);
  if (session->heartbeat_timer != nullptr) sev_deregister_timer(session->events, &session->heartbeat_timer);
  if (session->statistics_timer != nullptr) sev_deregister_timer(session->events, &session->statistics_timer);
  // The data channel goes first, then the control channel. Each pointer is cleared under the
  // control lock before its channel is closed, so other threads that look under the lock find
  // null, not a closing channel. The lock is released around the disable and close calls.
  for (tecl_channel** slot : {&session->data_channel, &session->control_channel}) {
    tecl_channel* channel = *slot;
    *slot = nullptr;
    if (channel == nullptr) continue;
    if (slot == &session->control_channel && session->control_line != nullptr) {
      // A control line still held by the session is a buffer of this channel, so it has to go back
      // before the channel is closed.
      channel_release_buffer(channel, session->control_line);
      session->control_line = nullptr;
    }
    session_unlock_control(session);
    channel_disable_incoming(channel, "The transfer has ended");
    channel_close(channel);
    session_lock_control(session);
  }
  if (server_host != nullptr) {
    session_lock_fallback(session);
    if (session->current_entry != nullptr && session->current_entry->server_host != nullptr)
      snprintf(server_host, TECL_SERVER_HOST_BUFFER_SIZE, "%s", session->current_entry->server_host);
    session_unlock_fallback(session);
  }
  // From here on tecl_session_cancel returns at once, and a cancel thread that is still polling
  // sees its output as drained.
  session->terminating = 1;
  const int32_t code = session->completion_code;
  if (code != 0)
    SESSION_VERBOSE(session, "The transfer completed in error with completion code %d.\n", code);
  else
    SESSION_VERBOSE(session, "The transfer completed successfully\n");
  session_unlock_control(session);
  session_lock_stats(session);
  // A transfer that completed normally already got its end time in session_check_active_complete;
  // this fills it in for transfers that ended another way.
  if (session->stats.end_time == 0) time_now_us(&session->stats.end_time);
  session_unlock_stats(session);
  return code;
}

// Sends the package definition and returns the builder's result. When that is 1, the session's
// bandwidth limit is also stored, applied and broadcast as if it had come in as a broker command.
int32_t session_handle_agent_command(tecl_session* session) {
  session_lock_control(session);
  const char* destination = property(session, "destination_dir");
  session_lock_fallback(session);
  const bool udp = session->current_entry != nullptr && session->current_entry->kind == FALLBACK_KIND_UDP;
  // Copied into a string while the fallback lock is held, because the values below use the host
  // name after the lock is released.
  const std::string server = current_server(session);
  session_unlock_fallback(session);
  // The values structure holds bare pointers into these strings, so they have to stay alive until
  // the package definition has been built.
  const std::string files_name = full_name("files");
  const std::string sdk_files_name = full_name("sdk_files");
  session_package_values values{};
  values.receiving = session->direction == 1;
  values.object_agent = object_agent(session);
  values.udp = udp;
  values.follow_symlinks = property(session, "follow_symlinks");
  values.bandwidth_limit = session->bandwidth_limit;
  values.server_host = server.c_str();
  values.user = session->user;
  values.local_host = session->local_host;
  values.local_account = session->local_account;
  values.files = parameter(session, "files");
  values.files_name = files_name.c_str();
  values.sdk_files_name = sdk_files_name.c_str();
  values.sandbox_dir = session->sandbox_dir;
  values.destination_property = destination != nullptr ? destination : "";
  values.destination_dir = session->destination_dir;
  values.certified_delivery = property(session, "certified_delivery");
  values.package_id = session->package_id;
  values.job_group = property(session, "header.jobgroup");
  values.job_name_prefix = property(session, "header.jobnameprefix");
  values.retries = session->retries;
  values.package_session_id = session->package_session_id;
  const int32_t sent = session_build_package_definition(&values, enqueue_control, session);
  if (sent == 1) {
    // Command type 0 sends this record down the bandwidth branch of tecl_session_set_bandwidth,
    // and -1 marks floor and ceiling as not given.
    broker_command_info record{};
    record.command_type = 0;
    snprintf(record.command_name, sizeof record.command_name, "%s", "reqtemplate");
    snprintf(record.manager_name, sizeof record.manager_name, "%s", session->local_host);
    snprintf(record.issuer_name, sizeof record.issuer_name, "%s", session->local_host);
    snprintf(record.command_source, sizeof record.command_source, "%s", "TRANSFER_PROFILE");
    record.throttle = session->bandwidth_limit;
    record.floor = -1;
    record.ceiling = -1;
    record.command_type_code = 3;
    session_store_profile_bandwidth(session, &record);
    tecl_session_set_bandwidth(session, &record, nullptr);
    std::string text(SESSION_COMMAND_BUFFER_SIZE, '\0');
    text.replace(0, 10, "BROKERCMD ");
    // The text is built behind the 10-character "BROKERCMD " prefix, and one byte is held back for
    // the terminator. With 300 characters built, the string is cut to 310 and the newline makes it
    // 311.
    if (xmlrpc_build_broadcast_stats(nullptr, text.data() + 10, text.size() - 11, &record) == 1) {
      text.resize(strlen(text.c_str()));
      text += '\n';
      session_send_agent_command(session, text.c_str());
    }
  }
  session_unlock_control(session);
  return sent;
}

// Queues the cancel command and leaves the shutdown to a thread, so the caller does not wait for
// the output to drain. A call on a session that is ending or already being cancelled does nothing.
void tecl_session_cancel(tecl_session* session) {
  if (session == nullptr) return;
  session_lock_control(session);
  if (session->terminating || session->cancel_thread_started) {
    session_unlock_control(session);
    return;
  }
  char text[SESSION_COMMAND_BUFFER_SIZE];
  session_format_cancel_command(text, sizeof text, session->local_host, static_cast<long>(time(nullptr)));
  session_send_agent_command(session, text);
  // The thread is joined by tecl_session_destroy (not detached), so the session outlives it.
  const int32_t thread = sys_thread_create(cancel_thread, session);
  if (thread != SYS_NONE) {
    // The new thread needs the control lock for its first drain check, so it cannot get past that
    // point before these fields are stored.
    session->cancel_thread = thread;
    session->cancel_thread_started = 1;
    SESSION_REPORT(session, 41140, 1, "");
  } else {
    SESSION_REPORT(session, 41141, 0, "");
  }
  session_unlock_control(session);
}

// The flag is read and cleared under the lock, so the thread is joined at most once. The join
// itself runs without the lock, because the cancel thread takes that lock and the two would
// otherwise wait for each other.
void session_join_cancel_thread(tecl_session* session) {
  session_lock_control(session);
  const bool started = session->cancel_thread_started;
  const int32_t thread = session->cancel_thread;
  session->cancel_thread_started = 0;
  session_unlock_control(session);
  if (started) sys_thread_join(thread, nullptr, SYS_INFINITE);
}

// Applies a bandwidth or WAN command. When effective is given, the caller receives the selected
// table entry, or null, and must free it; otherwise it is freed here.
void tecl_session_set_bandwidth(tecl_session* session, broker_command_info* record, session_bandwidth_request** effective) {
  if (effective != nullptr) *effective = nullptr;
  if (session == nullptr || record == nullptr) return;
  session_lock_control(session);
  // The broker handling changes the table under this lock too, so the selection sees whole entries.
  session_bandwidth_request* selected = nullptr;
  if (session_bandwidth_select(session->bandwidth_table) == 1) selected = session_bandwidth_get_selected(session->bandwidth_table);
  // Types 0 and 4 carry a bandwidth; other types go to the WAN handling, which ignores everything
  // but type 1.
  if (record->command_type != 0 && record->command_type != 4) {
    tecl_session_set_wan_limits(session, record, selected);
  } else {
    SESSION_LOG(session, "The bandwidth has been set to %d by %s from %s\n", record->throttle, record->issuer_name, record->manager_name);
    // A selected table entry wins over the incoming record. With a record of 500 and a selected
    // entry of 200, the limit becomes 200, although the log line and the notification still show
    // 500.
    const int32_t bandwidth = selected != nullptr ? selected->throttle : record->throttle;
    session->bandwidth_limit = bandwidth;
    // An upload limits its own data channel once that is active. On a download the local channel
    // is left alone and the new limit goes out in the agent command.
    if (session->direction == 0 && session->data_channel_state == kDataChannelActive && session->data_channel != nullptr)
      channel_set_bandwidth_limit(session->data_channel, bandwidth);
    char text[64];
    session_format_bandwidth_command(text, sizeof text, bandwidth);
    session_send_agent_command(session, text);
    notify_remote_command(session, record);
  }
  if (effective != nullptr)
    *effective = selected;
  else
    free(selected);
  session_unlock_control(session);
}

void tecl_session_get_stats(tecl_session* session, tecl_session_stats* stats) {
  if (session == nullptr || stats == nullptr) return;
  copy_stats(session, stats);
}

// Posts a heap copy under the same ownership rule as notify_remote_command: it is freed here
// unless notify_post returns 1.
void session_post_stats_snapshot(tecl_session* session) {
  auto* copy = static_cast<tecl_session_stats*>(malloc(sizeof(tecl_session_stats)));
  if (copy == nullptr) return;
  copy_stats(session, copy);
  if (notify_post(session->notifications, session, copy, NOTIFY_TRANSFER_STATISTICS) != 1) free(copy);
}

// Makes the session active and arms the statistics timer. An upload then starts its manifest
// stream, after the control lock has been released; a download waits for the peer's elements.
void session_activate(tecl_session* session) {
  session_lock_control(session);
  if (session->state != SESSION_ACTIVE) session_set_state(session, SESSION_ACTIVE);
  session_control_arm_statistics(session);
  SESSION_LOG(session, "Register incoming callbacks for the data channel (activate session).\n");
  session_unlock_control(session);
  if (session->direction == 0) session_start_manifest_stream(session);
}

// Gathers the state, the manifest mark and the counters under three locks taken in turn, so the
// answer can be out of date by the time it is used. That is why the state is checked again under
// the control lock before the session moves on.
void session_check_active_complete(tecl_session* session) {
  session_lock_control(session);
  const int32_t state = session->state;
  session_unlock_control(session);
  session_lock_lists(session);
  const bool manifest_done = session->manifest_done;
  session_unlock_lists(session);
  const bool receiving = session->direction == 1;

  session_lock_stats(session);
  // This refers to the live statistics, not a copy, so it may be read only while the stats lock is
  // held; the error flag is saved for use after the unlock.
  const tecl_session_stats& s = session->stats;
  SESSION_LOG(session,
              "Active state completion check: session state=%s, files to transfer=%d, files transferred=%d, directories transferred=%d,"
              "                                files skipped=%d, directories skipped=%d, file failed=%d, directories failed=%d, "
              "file/directory missing=%d\n",
              session_state_name(state), s.files_to_transfer, s.files_transferred, s.dirs_transferred, s.files_skipped,
              s.dirs_skipped, s.files_failed, s.dirs_failed, s.files_missing);
  const bool complete = session_transfer_complete(&s, receiving, state, manifest_done);
  if (complete) time_now_us(&session->stats.end_time);
  const bool errors = s.post_processing_errors > 0;
  session_unlock_stats(session);
  if (!complete) return;
  // The receiving side sends its final figures before the data channel is shut down and the
  // postpackage line is queued.
  if (receiving) {
    session_send_stats_update(session);
    session_post_stats_snapshot(session);
  }
  session_lock_control(session);
  if (session->state == SESSION_WAITING_AGENT_COMPLETION) {  // another thread completed first
    session_unlock_control(session);
    return;
  }
  session_set_state(session, SESSION_WAITING_AGENT_COMPLETION);
  if (session->data_channel != nullptr) channel_shutdown(session->data_channel, "All file transfers are complete");
  char line[64];
  session_format_postpackage(line, sizeof line, errors);
  if (session->control_channel != nullptr) channel_enqueue_line(session->control_channel, line);
  session_unlock_control(session);
}

// The lists lock is released before the completion check, which takes it again to read the mark.
void session_set_manifest_done(tecl_session* session) {
  session_lock_lists(session);
  session->manifest_done = 1;
  session_unlock_lists(session);
  // A sending session whose last file confirmation came before this mark completes here.
  session_check_active_complete(session);
}
