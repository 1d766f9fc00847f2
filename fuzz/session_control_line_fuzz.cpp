// Fuzzes the reading of control-channel lines from the peer: the state table, the agent's completion
// code, the message id of a structured record, the byte counts of "stats_update: " lines, and the file
// sequence that text data elements ("abort", "file complete") begin with.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/platform/msg_record.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t state = data[0] % 10;
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* rest = nullptr;
  const session_line_action action = session_classify_line(state, line.c_str(), &rest);
  if (action == LINE_AGENT_COMMAND && rest != nullptr && std::string(rest).rfind("complete ", 0) == 0) {
    int32_t code = 0;
    session_parse_completion_code(rest + 9, &code);
  }
  if (action == LINE_STATS_UPDATE && rest != nullptr) {
    uint64_t value = 0;
    session_stats_value(rest, "tgtflbytes=", &value);
    session_stats_value(rest, "tgtrecvflbytes=", &value);
  }
  uint32_t sequence = 0;
  element_parse_sequence(line.c_str(), &sequence);
  const int32_t offset = msg_record_offset(line.c_str());
  if (offset >= 0) session_record_completion_code(msg_get_mid(line.c_str() + offset));
  char buffer[SESSION_COMMAND_BUFFER_SIZE + 32];
  session_format_agent_command(buffer, sizeof buffer, 0, line.c_str());
  return 0;
}
