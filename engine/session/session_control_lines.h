#pragma once
// The control-channel protocol's texts and decisions, as functions over small records.
//
// Everything here is pure: no lock, no channel, no session. The session's control code
// (perform transfer, the incoming line handler, the timers, cancel and bandwidth commands) builds
// its lines with these functions and feeds each finished line to a line sink (on the session that is
// channel_enqueue_line on the control channel). Builders return 1 when every line was handed on and
// 0 when a line did not fit its buffer, in which case no further line is handed on. Texts that the
// builders read are borrowed for the call only.

#include <cstddef>
#include <cstdint>

#include "engine/api/tecl_session_stats.h"

// Receives one finished line (with its newline); a non-zero result is ignored by the builders.
using session_line_sink = int32_t (*)(void* user, const char* line);

// Control channel states.
enum : int32_t {
  CONTROL_LOGGED_ON = 0,
  CONTROL_DISCONNECT_LAUNCH = 1,
  CONTROL_WAITING_SSL_DISCONNECT = 2,
  CONTROL_WAITING_SSL_RECONNECT = 3,
  CONTROL_AGENT_INIT_1 = 4,
  CONTROL_AGENT_INIT_2 = 5,
  CONTROL_AGENT_ACTIVE = 6,
  CONTROL_TERMINATING = 8,
};

// Completion codes the session itself produces.
enum : int32_t {
  COMPLETION_SUCCESS = 0,
  COMPLETION_MEMORY = 12,
  COMPLETION_PACKAGE_DEFINITION = 14,
  COMPLETION_AUTHENTICATION = 15,
  COMPLETION_MISSING_FILE = 17,
  COMPLETION_PREPACKAGE = 24,
  COMPLETION_TRANSFER_ERRORS = 26,
  COMPLETION_TRANSFER_ERRORS_OCCURED = 32,
  COMPLETION_AUTHORIZATION = 33,
  COMPLETION_COMMUNICATION = 38,
  COMPLETION_CONNECTION = 41,
  COMPLETION_HEARTBEAT = 45,
  COMPLETION_MANIFEST = 58,
  COMPLETION_CANCELLED = 59,
  COMPLETION_INVALID_DESTINATION = 60,
  COMPLETION_ZLIB = 62,
  COMPLETION_PERMISSION = 64,
};

constexpr int32_t SESSION_HEARTBEAT_PERIOD_MS = 60000;
constexpr int32_t SESSION_SILENT_PERIODS_LIMIT = 3;
constexpr int32_t SESSION_AGENT_COMMAND_MAX = 16382;  // characters of the command text kept
constexpr int32_t SESSION_COMMAND_BUFFER_SIZE = 16384;
constexpr int32_t SESSION_PACKAGE_LINE_SIZE = 32768;
constexpr int32_t SESSION_STATS_LINE_SIZE = 1024;

// "disconnect launch" ... "being terminated"; "" for 0 and unknown values.
const char* session_control_state_name(int32_t state);
// The "execute" encryption word of an encryption mode (0 "high", 1 "none", 2 "off"; else "high").
const char* session_encryption_word(int32_t encryption_mode);
// The control channel state right after "execute": 4 for "unsigned", else 1.
int32_t session_first_control_state(int32_t encryption_mode);

// What the ZDX_ lines carry.
struct session_zdx_values {
  const char* session_name;
  int32_t agent_protocol;
  const char* local_host;
  const char* local_account;
  const char* system_type;
  int32_t statistics_period;
};
// The nine ZDX_ lines, in their order.
int32_t session_build_zdx_lines(const session_zdx_values* values, session_line_sink sink, void* user);

// "execute <agent> -<role> -sslauth serveronly -encryption <word> -slave -streams 2 -cleanlogs <trace>\n"
// (role "source" when the session receives, "target" when it sends; an empty trace leaves the blank).
int32_t session_format_execute(char* buffer, size_t size, bool object_agent, bool receiving,
                               int32_t encryption_mode, const char* trace_option);

// Everything the package definition names. Optional texts are null when their property is absent.
struct session_package_values {
  bool receiving;
  bool object_agent;
  bool udp;
  const char* follow_symlinks;
  int32_t bandwidth_limit;
  const char* server_host;  // the current entry's
  const char* user;
  const char* local_host;
  const char* local_account;
  const char* files;           // the files property's value
  const char* files_name;      // its full name
  const char* sdk_files_name;  // the full name of sdk_files
  const char* sandbox_dir;
  const char* destination_property;  // the destination_dir property's own text ("" when absent)
  const char* destination_dir;       // the session's normalised destination directory
  const char* certified_delivery;
  const char* package_id;
  const char* job_group;       // null: "CorvexaJteTransfers"
  const char* job_name_prefix;  // null: "CTE_Download" / "CTE_Upload"
  int32_t retries;
  const char* package_session_id;
};
// Lines 1 to 12 of the package definition ("file_transfer_type" to "End_Of_Transaction").
int32_t session_build_package_definition(const session_package_values* values, session_line_sink sink, void* user);

// "command: <counter><text>\n" with the text cut to SESSION_AGENT_COMMAND_MAX characters.
int32_t session_format_agent_command(char* buffer, size_t size, int32_t counter, const char* text);

// The statistics line; clears *initial_throttle_pending once it has been carried.
int32_t session_format_stats_line(char* buffer, size_t size, const tecl_session_stats* stats, bool sending,
                                  uint8_t* initial_throttle_pending);

// Exit-code switching: 64 when every failed file failed for lack of permission, 17 when files are
// missing and none failed; the code itself otherwise (and always for 0).
int32_t session_switch_exit_code(int32_t code, const tecl_session_stats* stats);

// The agent's "complete " argument: 1 and *code for a decimal integer other than -1 (which the
// designed agents never send for success), 0 otherwise.
int32_t session_parse_completion_code(const char* text, int32_t* code);

// The completion check's condition (session states as in tecl_session_internal.h).
bool session_transfer_complete(const tecl_session_stats* stats, bool receiving, int32_t session_state,
                               bool manifest_done);

// "command: postpackage normal\n" or "... error\n".
int32_t session_format_postpackage(char* buffer, size_t size, bool post_processing_errors);

// The cancel BROKERCMD text (without the "command: N" prefix).
int32_t session_format_cancel_command(char* buffer, size_t size, const char* manager_name, long transaction_id);
// "setbwlimits <bandwidth>::\n".
int32_t session_format_bandwidth_command(char* buffer, size_t size, int32_t bandwidth);
// "setbwlimits :<floor>:<ceiling>\n" with empty fields for negative values; 0 when both are negative.
int32_t session_format_wan_command(char* buffer, size_t size, int32_t floor, int32_t ceiling);

// What a received control line asks for, by control channel state.
enum session_line_action : int32_t {
  LINE_NOTHING = 0,
  LINE_LAUNCHED,             // state 2
  LINE_REINITIALIZE_SSL,     // renegotiate, then state 4
  LINE_HEARTBEATS_REQUESTED,
  LINE_GET_PACKAGE,
  LINE_UNEXPECTED,           // reported at level 2
  LINE_HOSTNAME,
  LINE_DATA_CHANNEL_PORT,
  LINE_UDP_SESSION_PORT,
  LINE_AGENT_STARTED,
  LINE_PREPACKAGE_FAILS,
  LINE_CONTROL_MESSAGE,      // starts with ESC
  LINE_STATS_UPDATE,
  LINE_AGENT_COMMAND,
  LINE_SLAVE_DONE,
};
// Classifies a message text; *rest (when given) points past a matched prefix, else at the text.
session_line_action session_classify_line(int32_t control_state, const char* text, const char** rest);

// The completion code a structured record's message id (msg_get_mid) asks for, or -1 for none.
int32_t session_record_completion_code(int32_t message_id);
