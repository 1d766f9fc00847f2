// The reading of control-channel lines from the peer: the state table, the agent's completion code,
// the message id of a structured record, the byte counts of "stats_update: " lines, the file sequence
// that text data elements ("abort", "file complete") begin with, and the agent command line built
// from the text.
//
// Input: the first byte picks the control state, the rest is the line.
//
// Properties:
// - a line is classified only in the states that read it, and by its whole text or a prefix that it
//   starts with; the rest handed back lies behind that prefix inside the line;
// - a completion code taken is the integer the text reads as, never -1, and every plain decimal integer
//   in 32 bits other than -1 (blanks around it) is taken;
// - a byte count is taken exactly when the key's value (to the next blank) is 1 to 31 decimal digits
//   of a 64-bit number, and is that number; otherwise the value is left alone;
// - a file sequence is the number that the text before the first blank reads as (never negative), and
//   writing it back in decimal reads as the same sequence;
// - the offset of a record lies inside the line's first 16 characters; its message id is 0 or a
//   number below 65536;
// - the agent command line is "command: 0", the line cut to 16382 characters, and a line feed, and it
//   always ends in a line feed inside its buffer.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/msg_record.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The classification the state table describes, for comparison.
session_line_action expected(int32_t state, const std::string& text, std::size_t& prefix) {
  prefix = 0;
  const auto with = [&](const char* p, session_line_action action) {
    prefix = std::strlen(p);
    return action;
  };
  switch (state) {
    case CONTROL_DISCONNECT_LAUNCH: return text == "launching execution interface" ? LINE_LAUNCHED : LINE_NOTHING;
    case CONTROL_WAITING_SSL_RECONNECT: return text == "reinitializeSSL" ? LINE_REINITIALIZE_SSL : LINE_NOTHING;
    case CONTROL_AGENT_INIT_1:
      if (text == "#agent_do_heartbeats") return LINE_HEARTBEATS_REQUESTED;
      if (text == "#get_package") return LINE_GET_PACKAGE;
      return LINE_UNEXPECTED;
    case CONTROL_AGENT_INIT_2:
      if (startsWith(text, "hostname: ")) return with("hostname: ", LINE_HOSTNAME);
      if (startsWith(text, "data_channel_port: ")) return with("data_channel_port: ", LINE_DATA_CHANNEL_PORT);
      if (startsWith(text, "udp_session_port: ")) return with("udp_session_port: ", LINE_UDP_SESSION_PORT);
      if (text == "#agent_started") return LINE_AGENT_STARTED;
      if (text == "#agent_prepackage_fails") return LINE_PREPACKAGE_FAILS;
      [[fallthrough]];
    case CONTROL_AGENT_ACTIVE:
      if (!text.empty() && text[0] == 27) return LINE_CONTROL_MESSAGE;
      if (startsWith(text, "stats_update: ")) return with("stats_update: ", LINE_STATS_UPDATE);
      if (startsWith(text, "command: ")) return with("command: ", LINE_AGENT_COMMAND);
      if (startsWith(text, "slave_done: ")) return with("slave_done: ", LINE_SLAVE_DONE);
      return LINE_NOTHING;
    default: return LINE_NOTHING;
  }
}

// Whether text is plainly a decimal integer in 32 bits other than -1 (blanks and tabs before it,
// blanks, tabs and line ends after it), and which.
bool plainCode(const char* text, int32_t& code) {
  while (*text == ' ' || *text == '\t') ++text;
  const char* digits = text + (*text == '-' || *text == '+');
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX || value == -1) return false;
  code = static_cast<int32_t>(value);
  return true;
}

void checkStatsValue(const std::string& text, const char* key) {
  uint64_t value = 0xDEADBEEF;
  const int32_t taken = session_stats_value(text.c_str(), key, &value);
  const std::size_t at = text.find(key);
  if (at == std::string::npos) {
    FUZZ_CHECK(taken == 0);
  } else {
    const std::string field = text.substr(at + std::strlen(key), text.find(' ', at + std::strlen(key)) - at - std::strlen(key));
    if (taken == 1) {
      FUZZ_CHECK(!field.empty() && field.size() <= 31);
      FUZZ_CHECK(field.find_first_not_of("0123456789") == std::string::npos);
      const std::size_t first = field.find_first_not_of('0');
      FUZZ_CHECK(std::to_string(value) == (first == std::string::npos ? "0" : field.substr(first)));
      return;
    }
  }
  FUZZ_CHECK(value == 0xDEADBEEF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t state = data[0] % 10;
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string line = raw.substr(0, raw.find('\0'));  // what a C reader of the line sees

  const char* rest = nullptr;
  const session_line_action action = session_classify_line(state, line.c_str(), &rest);
  std::size_t prefix = 0;
  FUZZ_CHECK(action == expected(state, line, prefix));
  FUZZ_CHECK(rest == line.c_str() + prefix);

  if (action == LINE_AGENT_COMMAND && std::string(rest).rfind("complete ", 0) == 0) {
    int32_t code = 12345;
    int32_t wanted = 0;
    const bool taken = session_parse_completion_code(rest + 9, &code) == 1;
    if (taken) FUZZ_CHECK(code != -1 && std::strtoll(rest + 9, nullptr, 10) == code);
    else FUZZ_CHECK(code == 12345);
    if (plainCode(rest + 9, wanted)) FUZZ_CHECK(taken && code == wanted);
  }
  checkStatsValue(line, "tgtflbytes=");
  checkStatsValue(line, "tgtrecvflbytes=");

  uint32_t sequence = 0;
  if (element_parse_sequence(line.c_str(), &sequence) == 1) {
    const std::string digits = line.substr(0, line.find(' '));
    FUZZ_CHECK(!digits.empty() && std::strtoll(digits.c_str(), nullptr, 10) == static_cast<long long>(sequence));
    uint32_t again = 0;
    FUZZ_CHECK(element_parse_sequence(std::to_string(sequence).c_str(), &again) == 1 && again == sequence);
  }

  const int32_t offset = msg_record_offset(line.c_str());
  FUZZ_CHECK(offset == -1 || (offset >= 0 && offset < 16 && line.compare(static_cast<size_t>(offset), 4, "_ms=") == 0));
  if (offset >= 0) {
    const int32_t mid = msg_get_mid(line.c_str() + offset);
    FUZZ_CHECK(mid >= 0 && mid < 65536);
    const int32_t code = session_record_completion_code(mid);
    FUZZ_CHECK(code == -1 || code == 60 || code == 33 || code == 32);
  }

  static char buffer[SESSION_COMMAND_BUFFER_SIZE + 32];
  FUZZ_CHECK(session_format_agent_command(buffer, sizeof buffer, 0, line.c_str()) == 1);
  const std::string command(buffer);
  FUZZ_CHECK(command == "command: 0" + line.substr(0, SESSION_AGENT_COMMAND_MAX) + "\n");
  char small[24];
  FUZZ_CHECK(session_format_agent_command(small, sizeof small, 7, line.c_str()) == 1);
  FUZZ_CHECK(std::strlen(small) < sizeof small && small[std::strlen(small) - 1] == '\n');
  return 0;
}
