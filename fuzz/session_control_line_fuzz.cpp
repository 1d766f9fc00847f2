// Fuzzes the reading of control-channel lines from the peer: the state table, the agent's completion
// code and the message id of a structured record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/platform/msg_record.h"
#include "engine/session/session_control_lines.h"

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
  const int32_t offset = msg_record_offset(line.c_str());
  if (offset >= 0) session_record_completion_code(msg_get_mid(line.c_str() + offset));
  char buffer[SESSION_COMMAND_BUFFER_SIZE + 32];
  session_format_agent_command(buffer, sizeof buffer, 0, line.c_str());
  return 0;
}
