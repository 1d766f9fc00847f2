// The control-channel protocol's texts and decisions (see session_control_lines.h).

#include "engine/session/session_control_lines.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/session/tecl_session_internal.h"

namespace {

// Formats one line into a buffer of `size` bytes and hands it on; 0 when it did not fit (a line of
// size - 2 characters or more is refused, as the agents' reader expects room for its terminator).
__attribute__((format(printf, 4, 5))) int32_t emit(session_line_sink sink, void* user, size_t size, const char* format, ...) {
  // Sized per call because a file list can be far longer than the usual line. The buffer is local,
  // so a sink that keeps the text must copy it.
  std::string buffer(size, '\0');
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  // vsnprintf returns the length the full text needs, so a cut line is noticed here and not handed
  // on. With a size of 10, a text of 8 characters passes and one of 9 is refused, although it
  // would just fit with its terminator.
  if (written < 0 || static_cast<size_t>(written) >= size - 1) return 0;
  sink(user, buffer.c_str());
  return 1;
}

// Passing null to %s is undefined, so optional strings go through here and appear as empty values.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

// Unknown states give an empty string and not null, so the result can go straight into a log
// format.
const char* session_control_state_name(int32_t state) {
  switch (state) {
    case CONTROL_DISCONNECT_LAUNCH: return "disconnect launch";
    case CONTROL_WAITING_SSL_DISCONNECT: return "waiting SSL disconnect";
    case CONTROL_WAITING_SSL_RECONNECT: return "waiting SSL reconnect";
    case CONTROL_AGENT_INIT_1: return "slave agent inititialization step 1";
    case CONTROL_AGENT_INIT_2: return "slave agent inititialization step 2";
    case CONTROL_AGENT_ACTIVE: return "slave agent active";
    case CONTROL_TERMINATING: return "being terminated";
    default: return "";
  }
}

// Modes other than 1 and 2, including 0, select the strongest word, so an unset mode does not turn
// encryption down.
const char* session_encryption_word(int32_t encryption_mode) {
  switch (encryption_mode) {
    case 1: return "none";
    case 2: return "off";
    default: return "high";
  }
}

// Only mode 2 starts directly with the agent's initialization. The other modes, including 1, first
// pass through launch, SSL disconnect and SSL reconnect, as the line handler expects.
int32_t session_first_control_state(int32_t encryption_mode) {
  return encryption_mode == 2 ? CONTROL_AGENT_INIT_1 : CONTROL_DISCONNECT_LAUNCH;
}

int32_t session_build_zdx_lines(const session_zdx_values* v, session_line_sink sink, void* user) {
  constexpr size_t kSize = SESSION_PACKAGE_LINE_SIZE;
  // The && chain keeps the order and stops at the first line that does not fit. Lines sent before
  // that have already reached the sink, so on 0 the caller holds an incomplete set.
  return emit(sink, user, kSize, "%s=%s\n", "ZDX_LOGBASE", or_empty(v->session_name)) &&
         emit(sink, user, kSize, "%s=%d\n", "ZDX_AGENT_PROTOCOL", v->agent_protocol) &&
         emit(sink, user, kSize, "%s=%s\n", "ZDX_MASTER_HOST", or_empty(v->local_host)) &&
         emit(sink, user, kSize, "%s=\"%s\"\n", "ZDX_MASTER_USER", or_empty(v->local_account)) &&
         emit(sink, user, kSize, "%s=%s\n", "ZDX_MASTER_SYSTEM_TYPE", or_empty(v->system_type)) &&
         emit(sink, user, kSize, "%s=yes\n", "ZDX_USE_DATACHANNEL") &&
         emit(sink, user, kSize, "%s=yes\n", "ZDX_STREAM_TERM_MSG_SUPPORT") &&
         emit(sink, user, kSize, "%s=%d\n", "ZDX_STATISTICS_PERIOD", v->statistics_period) &&
         emit(sink, user, kSize, "%s=REQUESTED\n", "ZDX_HEARTBEATS");
}

// The flag describes our side and the option the agent's: when we receive, the agent is the
// source. A receiving file transfer with mode 2 and no trace option gives "execute zdx_file_agnt
// -source -sslauth serveronly -encryption off -slave -streams 2 -cleanlogs " and a newline.
int32_t session_format_execute(char* buffer, size_t size, bool object_agent, bool receiving, int32_t encryption_mode,
                               const char* trace_option) {
  const int written = snprintf(buffer, size, "execute %s -%s -sslauth serveronly -encryption %s -slave -streams 2 -cleanlogs %s\n",
                               object_agent ? "zdx_object_agnt" : "zdx_file_agnt", receiving ? "source" : "target",
                               session_encryption_word(encryption_mode), or_empty(trace_option));
  // snprintf returns the untruncated length, so a result equal to size already means that the last
  // character was lost.
  return written >= 0 && static_cast<size_t>(written) < size ? 1 : 0;
}

// Writes the definition line by line and returns 0 at the first line that is refused. What was
// sent before stays with the sink, without the closing End_Of_Transaction, so a caller must not
// treat it as a whole package.
int32_t session_build_package_definition(const session_package_values* v, session_line_sink sink, void* user) {
  constexpr size_t kSize = SESSION_PACKAGE_LINE_SIZE;
  // The type names the direction as seen from this side, combined with the kind of agent:
  // receiving from an object agent gives "obj_to_file_pull", sending to a file agent gives "push".
  const char* type = v->receiving ? (v->object_agent ? "obj_to_file_pull" : "pull") : (v->object_agent ? "file_to_obj_push" : "push");
  if (!emit(sink, user, kSize, "file_transfer_type %s\n", type)) return 0;
  if (!emit(sink, user, kSize, "package_name itc_transfer\n")) return 0;
  if (!emit(sink, user, kSize, "check_type timesize>t\n")) return 0;
  // Optional settings are left out entirely when they are null, false or not positive; no empty
  // value is sent for them.
  if (v->follow_symlinks != nullptr && !emit(sink, user, kSize, "follow_symlinks %s\n", v->follow_symlinks)) return 0;
  if (v->udp && !emit(sink, user, kSize, "udp_transfer yes\n")) return 0;
  if (v->bandwidth_limit > 0 && !emit(sink, user, kSize, "bandwidth_limit %d\n", v->bandwidth_limit)) return 0;

  const char* flow = v->receiving ? "pull" : "push";
  if (v->receiving) {
    if (!emit(sink, user, kSize, "src_node_list %s\n", or_empty(v->server_host))) return 0;
    if (!emit(sink, user, kSize, "src_user \"%s\"\n", or_empty(v->user))) return 0;
    if (v->files != nullptr) {
      // A long file list gets a buffer of its own; only the second line's success counts.
      const size_t length = strlen(v->files);
      // The 129 extra bytes hold the fixed text and the variable name. A list of 40000 characters
      // gets 40129 bytes; emit accepts up to 40127, the fixed text takes 13, and so 114 remain for
      // the name. The switch comes at 32639, where the size is 32768.
      const size_t size = length >= 32639 ? length + 129 : kSize;
      emit(sink, user, size, "varvalue %s \"%s\"\n", or_empty(v->files_name), v->files);
      if (!emit(sink, user, size, "varvalue %s \"%s\"\n", or_empty(v->sdk_files_name), v->files)) return 0;
    }
    if (!emit(sink, user, kSize, "src_directory /\n")) return 0;
    if (!emit(sink, user, kSize, "tgt_node_list %s\n", or_empty(v->local_host))) return 0;
    if (!emit(sink, user, kSize, "tgt_user \"%s\"\n", or_empty(v->local_account))) return 0;
    if (!emit(sink, user, kSize, "tgt_directory \"not applicable\"\n")) return 0;
  } else {
    // When sending, the local host and account are the source and the server the target, the
    // reverse of the branch above. The file names and source directory are marked as not
    // applicable.
    if (!emit(sink, user, kSize, "src_node_list %s\n", or_empty(v->local_host))) return 0;
    if (!emit(sink, user, kSize, "src_user \"%s\"\n", or_empty(v->local_account))) return 0;
    if (!emit(sink, user, kSize, "varvalue _src_names_cmd \"not applicable\"\n")) return 0;
    if (!emit(sink, user, kSize, "src_directory \"not applicable\"\n")) return 0;
    if (!emit(sink, user, kSize, "tgt_node_list %s\n", or_empty(v->server_host))) return 0;
    if (!emit(sink, user, kSize, "tgt_user \"%s\"\n", or_empty(v->user))) return 0;
    if (!emit(sink, user, kSize, "tgt_directory \"%s\"\n", or_empty(v->destination_property))) return 0;
    if (v->certified_delivery != nullptr && !emit(sink, user, kSize, "certified_delivery %s\n", v->certified_delivery)) return 0;
  }

  // An empty id counts the same as a missing one. With an id the header carries the package and
  // its job group; without one it carries a job name instead.
  if (v->package_id != nullptr && v->package_id[0] != '\0') {
    if (!emit(sink, user, kSize, "varvalue additionalheaderinf \"client_type=jte jte_user=%s packageid=%s jobgrpname=%s pkgflow=%s\" global\n",
              or_empty(v->user), v->package_id, v->job_group != nullptr ? v->job_group : "CorvexaJteTransfers", flow))
      return 0;
  } else {
    // A prefix from the caller wins; otherwise the direction decides. A receiving session without
    // a prefix sends "jobname=CTE_Download pkgflow=pull".
    const char* prefix = v->job_name_prefix != nullptr ? v->job_name_prefix : (v->receiving ? "CTE_Download" : "CTE_Upload");
    if (!emit(sink, user, kSize, "varvalue additionalheaderinf \"client_type=jte jte_user=%s jobname=%s pkgflow=%s\" global\n",
              or_empty(v->user), prefix, flow))
      return 0;
  }
  if (v->receiving) {
    // The variable names the local end's directory when receiving, and the line for the other
    // direction names the destination.
    if (!emit(sink, user, kSize, "varvalue source_directory \"%s\"\n", or_empty(v->sandbox_dir))) return 0;
  } else {
    if (!emit(sink, user, kSize, "varvalue target_directory \"%s\"\n", or_empty(v->destination_dir))) return 0;
  }
  if (!emit(sink, user, kSize, "retries %d\n", v->retries)) return 0;
  if (!emit(sink, user, kSize, "varvalue session_id \"%s\"\n", or_empty(v->package_session_id))) return 0;
  // Must stay the last line, since it closes the definition.
  return emit(sink, user, kSize, "End_Of_Transaction\n");
}

int32_t session_format_agent_command(char* buffer, size_t size, int32_t counter, const char* text) {
  // The text follows the number without a separator: counter 7 and "abc" give "command: 7abc". A
  // caller that needs a space has to put it into the text, and the precision caps how much of the
  // text is used.
  const int written = snprintf(buffer, size, "command: %d%.*s\n", counter, SESSION_AGENT_COMMAND_MAX, or_empty(text));
  if (written < 0) return 0;
  // A cut command is still sent as a complete line, and the result stays 1. With a size of 16,
  // counter 5 and "abcdefghij", snprintf leaves "command: 5abcde"; the newline then replaces the
  // "e", giving "command: 5abcd" and a line end.
  if (static_cast<size_t>(written) >= size && size > 1) buffer[size - 2] = '\n';  // keep the line ended
  return 1;
}

int32_t session_format_stats_line(char* buffer, size_t size, const tecl_session_stats* s, bool sending,
                                  uint8_t* initial_throttle_pending) {
  std::string line = "stats_update:";
  // The longest piece is " tgtflbytes=" with 12 characters plus at most 20 for a 64-bit number, so
  // 64 bytes are enough. A new key must keep within this.
  char piece[64];
  // Zero and negative counters are left out, which keeps the line short; add64 leaves out zero
  // alone. Each format brings its own leading space.
  auto add32 = [&](const char* format, int32_t value) {
    if (value > 0) {
      snprintf(piece, sizeof piece, format, value);
      line += piece;
    }
  };
  auto add64 = [&](const char* format, int64_t value) {
    if (value != 0) {
      snprintf(piece, sizeof piece, format, static_cast<long long>(value));
      line += piece;
    }
  };
  // The receiving side reports one value and writes it even when it is 0, giving "stats_update:
  // tgtflbytes=0". The sending side lists its nonzero counters, for instance "stats_update:
  // tgtflbytes=1000 tf=3 ft=1" for one of three files done.
  if (!sending) {
    snprintf(piece, sizeof piece, " tgtflbytes=%lld", static_cast<long long>(s->session_transferred));
    line += piece;
  } else {
    add64(" tgtflbytes=%lld", s->session_transferred);
    add32(" pe=%d", s->post_processing_errors);
    add32(" tf=%d", s->files_to_transfer);
    add32(" td=%d", s->dirs_to_transfer);
    add64(" tb=%lld", s->tb);
    add32(" ft=%d", s->files_transferred);
    add32(" dt=%d", s->dirs_transferred);
    add32(" fs=%d", s->files_skipped);
    add32(" ds=%d", s->dirs_skipped);
    add64(" fbdatskp=%lld", s->skipped);
    add64(" nwrecvd=%lld", s->bytes_received);
    add64(" nwsent=%lld", s->bytes_sent);
    add64(" nwacked=%lld", s->acked);
    // Clearing the flag with the addition keeps later lines from repeating the entry. The caller
    // holds the statistics lock around this change.
    if (initial_throttle_pending != nullptr && *initial_throttle_pending) {
      line += " initbwthrtl=0";
      *initial_throttle_pending = 0;
    }
  }
  line += '\n';
  // The comparison leaves room for the terminator that the copy below includes. A line that is too
  // long leaves the buffer untouched.
  if (line.size() >= size) return 0;
  memcpy(buffer, line.c_str(), line.size() + 1);
  return 1;
}

int32_t session_switch_exit_code(int32_t code, const tecl_session_stats* s) {
  // Success is kept whatever the counters say; only a failure is given a more exact cause.
  if (code == 0) return code;
  // Applies only when every failed file failed for lack of permission: 3 of 3 switches the code, 2
  // of 3 keeps the agent's own.
  if (s->permission_errors > 0 && s->permission_errors == s->files_failed) return COMPLETION_PERMISSION;
  // Missing files explain the failure only if nothing else failed: 2 missing and 0 failed
  // switches, 2 missing and 1 failed does not.
  if (s->files_missing > 0 && s->files_failed == 0) return COMPLETION_MISSING_FILE;
  return code;
}

// Accepts one decimal number with blanks around it and nothing else. The output is written only on
// success, so the caller's value survives a refusal.
int32_t session_parse_completion_code(const char* text, int32_t* code) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') return 0;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would otherwise look like a failure.
  errno = 0;
  const long value = strtol(text, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  // Text without digits leaves end at its first character and fails the terminator test, as does
  // "12 x"; " 7" followed by a line end gives 7. The range test matters where long is wider than
  // 32 bits. A value of -1 is refused although it is a number.
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX || value == -1) return 0;
  *code = static_cast<int32_t>(value);
  return 1;
}

bool session_transfer_complete(const tecl_session_stats* s, bool receiving, int32_t session_state, bool manifest_done) {
  if (receiving) {
    // Receiving counts files only: with 10 to transfer, 7 transferred, 2 skipped and 1 failed
    // makes it complete.
    return session_state == SESSION_WAITING_ACTIVE_COMPLETION &&
           s->files_failed + s->files_skipped + s->files_transferred == s->files_to_transfer;
  }
  // Sending counts directories and files together, with missing files as a group of their own.
  // Without manifest_done a session that has counted nothing yet would compare 0 with 0 and pass
  // as complete.
  return session_state == SESSION_ACTIVE && manifest_done &&
         s->files_missing + s->files_failed + s->dirs_failed + s->dirs_skipped + s->dirs_transferred + s->files_skipped +
                 s->files_transferred ==
             s->dirs_to_transfer + s->files_to_transfer;
}

// This text already contains "command: ", so it is a finished line and must not go through
// session_format_agent_command, which would add a second prefix.
int32_t session_format_postpackage(char* buffer, size_t size, bool post_processing_errors) {
  const int written = snprintf(buffer, size, "%spostpackage %s\n", "command: ", post_processing_errors ? "error" : "normal");
  return written >= 0 && static_cast<size_t>(written) < size ? 1 : 0;
}

int32_t session_format_cancel_command(char* buffer, size_t size, const char* manager_name, long transaction_id) {
  const int written = snprintf(
      buffer, size,
      "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>sdk</originator_jid><methodCall><methodName>cancel</methodName>"
      "<params><param><value><struct><member><name>header</name><value><struct><member><name>managername</name><value>%s</value></member>"
      "<member><name>cmdsource</name><value>GUI</value></member></struct></value></member></struct></value></param><param><value><struct>"
      "<member><name>cmdproperties</name><value><struct><member><name>cmdpriority</name><value>0</value></member><member><name>cmdtransid</name>"
      "<value>%ld</value></member></struct></value></member></struct></value></param><param><value><struct><member><name>jobid</name>"
      "<value>SDK</value></member></struct></value></param></params></methodCall></XMLCMD>",
      or_empty(manager_name), transaction_id);
  // The markup alone takes several hundred characters, so the buffer must be well above that. On 0
  // it holds a cut command that must not be sent.
  return written >= 0 && static_cast<size_t>(written) < size ? 1 : 0;
}

// Fills the first of three fields separated by colons and leaves the others empty: 500 gives
// "setbwlimits 500::".
int32_t session_format_bandwidth_command(char* buffer, size_t size, int32_t bandwidth) {
  const int written = snprintf(buffer, size, "setbwlimits %d::\n", bandwidth);
  return written >= 0 && static_cast<size_t>(written) < size ? 1 : 0;
}

int32_t session_format_wan_command(char* buffer, size_t size, int32_t floor, int32_t ceiling) {
  // A negative value means that the limit is not given; with neither given there is nothing to
  // send. Zero is a real value and is written.
  if (floor < 0 && ceiling < 0) return 0;
  std::string text = "setbwlimits ";
  // The first field stays empty, and each colon is written even without a number so that the
  // positions hold: floor 100 alone gives "setbwlimits :100:", ceiling 200 alone "setbwlimits
  // ::200", both ":100:200".
  text += floor >= 0 ? ":" + std::to_string(floor) : ":";
  text += ceiling >= 0 ? ":" + std::to_string(ceiling) : ":";
  text += '\n';
  if (text.size() >= size) return 0;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// Decides by state what a line means and changes nothing itself; the caller acts on the result.
// The rest pointer leads into text, to the part after a matched prefix or to the whole text
// otherwise, so it lives no longer than the line.
session_line_action session_classify_line(int32_t state, const char* text, const char** rest) {
  const char* dummy = nullptr;
  const char** out = rest != nullptr ? rest : &dummy;
  *out = text;
  auto prefix = [&](const char* p) {
    if (!starts_with(text, p)) return false;
    *out = text + strlen(p);
    return true;
  };
  switch (state) {
    case CONTROL_DISCONNECT_LAUNCH:
      // Other output before the launch line is ignored without a report.
      return strcmp(text, "launching execution interface") == 0 ? LINE_LAUNCHED : LINE_NOTHING;
    case CONTROL_WAITING_SSL_RECONNECT:
      return strcmp(text, "reinitializeSSL") == 0 ? LINE_REINITIALIZE_SSL : LINE_NOTHING;
    case CONTROL_AGENT_INIT_1:
      if (strcmp(text, "#agent_do_heartbeats") == 0) return LINE_HEARTBEATS_REQUESTED;
      if (strcmp(text, "#get_package") == 0) return LINE_GET_PACKAGE;
      // The one state that reports unknown lines; elsewhere they are passed over.
      return LINE_UNEXPECTED;
    case CONTROL_AGENT_INIT_2:
      // These lines are known only until the agent has started. Prefixes include the blank after
      // the colon, so "hostname: a" leaves "a" as the rest.
      if (prefix("hostname: ")) return LINE_HOSTNAME;
      if (prefix("data_channel_port: ")) return LINE_DATA_CHANNEL_PORT;
      if (prefix("udp_session_port: ")) return LINE_UDP_SESSION_PORT;
      if (strcmp(text, "#agent_started") == 0) return LINE_AGENT_STARTED;
      if (strcmp(text, "#agent_prepackage_fails") == 0) return LINE_PREPACKAGE_FAILS;
      [[fallthrough]];
    case CONTROL_AGENT_ACTIVE:
      // Shared by both agent states, so statistics, commands and control messages are also
      // accepted before "#agent_started" arrives.
      if (text[0] == 27) return LINE_CONTROL_MESSAGE;
      if (prefix("stats_update: ")) return LINE_STATS_UPDATE;
      if (prefix("command: ")) return LINE_AGENT_COMMAND;
      if (prefix("slave_done: ")) return LINE_SLAVE_DONE;
      return LINE_NOTHING;
    // Covers the wait for the SSL disconnect, where the end of the stream and not a line moves the
    // session on, and the terminating state.
    default:
      return LINE_NOTHING;
  }
}

// Message ids that end the transfer on their own. The caller treats any result of 0 or more as
// final, so -1 marks records that are merely reported.
int32_t session_record_completion_code(int32_t message_id) {
  switch (message_id) {
    case 30011: return COMPLETION_INVALID_DESTINATION;
    case 41027: return COMPLETION_AUTHORIZATION;
    case 41128: return COMPLETION_TRANSFER_ERRORS_OCCURED;
    default: return -1;
  }
}
