// Message records and process-controller lines as the peer sends them: field reads, source lines,
// rendering into small and large buffers, and delivery through a message system.
//
// Properties:
// - a field is read only as a whole field (at the record's start or right after a separator), the first
//   one of its name, up to its closing separator and cut to the destination; without a closing separator
//   it is not read, and the destination always ends inside its size;
// - the message id is the "_mid" field's value when that is 1 to 15 digits below 65536, else 0; the
//   severity the "_sev" field's value when that is 1 to 15 digits (a '-' allowed) of 0 to 3, else -1;
// - a source line gives its source and information inside their buffers, and its message text from
//   behind an "mt=" that starts a token: at the line's start, after white space or a comma, or right
//   after a quoted or bracketed token;
// - a render reports the length it wrote, which ends inside the destination; one that did not fit ends
//   in "...\n", and one that fitted is the same text as in the largest buffer;
// - delivery of any line returns.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/msg_record.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/sys_thread.h"
#include "fuzz/FuzzSupport.h"

namespace {

void discard(void*, int32_t, int32_t, const char* text, int32_t length) {
  // Touch the text the way a callback would, within the length it was given.
  volatile char sink = 0;
  for (int32_t i = 0; i < length && text[i]; ++i) sink = static_cast<char>(sink ^ text[i]);
}

msg_system* system_for_fuzzing() {
  static msg_system* system = [] {
    sys_thread_register();
    msg_catalog_init();
    static int user = 0;
    return msg_system_create(3, &user, discard, nullptr);
  }();
  return system;
}

// The value of the first whole field `name`, when it has its closing separator.
bool fieldOf(const std::string& record, const std::string& name, std::string& value) {
  const std::string key = name + "=";
  for (std::size_t at = 0; at < record.size();) {
    if (record.compare(at, key.size(), key) == 0) {
      const std::size_t end = record.find(static_cast<char>(MSG_SEP), at + key.size());
      if (end == std::string::npos) return false;
      value = record.substr(at + key.size(), end - at - key.size());
      return true;
    }
    const std::size_t next = record.find(static_cast<char>(MSG_SEP), at);
    if (next == std::string::npos) return false;
    at = next + 1;
  }
  return false;
}

void checkField(const std::string& record, const char* name, int32_t size) {
  std::vector<char> out(static_cast<std::size_t>(size > 0 ? size : 1) + 1, 'x');
  const int32_t found = msg_get_field(record.c_str(), name, out.data(), size);
  std::string expected;
  const bool present = fieldOf(record, name, expected);
  FUZZ_CHECK(found == (present && size >= 1 ? 1 : 0));
  if (found == 1) {
    FUZZ_CHECK(std::memchr(out.data(), '\0', static_cast<std::size_t>(size)) != nullptr);
    FUZZ_CHECK(std::string(out.data()) == expected.substr(0, static_cast<std::size_t>(size - 1)));
  }
}

// The number of a field that is 1 to 15 decimal digits (after a '-' when `sign`) from 0 up to below
// `limit`, else `otherwise`.
int32_t numberOf(const std::string& record, const char* name, bool sign, long limit, int32_t otherwise) {
  std::string value;
  if (!fieldOf(record, name, value)) return otherwise;
  const std::string digits = sign && !value.empty() && value[0] == '-' ? value.substr(1) : value;
  if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos)
    return otherwise;
  const long number = std::stol(value);
  return number >= 0 && number < limit ? static_cast<int32_t>(number) : otherwise;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  msg_system* system = system_for_fuzzing();
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  const char* text = line.data();
  const std::string record(text);

  for (const char* name : {"_ms", "_si", "_mid", "x"})
    for (int32_t room : {0, 1, 2, 64}) checkField(record, name, room);
  const int32_t offset = msg_record_offset(text);
  FUZZ_CHECK(offset == -1 || (offset < 16 && record.compare(static_cast<std::size_t>(offset), 4, "_ms=") == 0));
  FUZZ_CHECK(msg_get_mid(text) == numberOf(record, "_mid", false, 65536, 0));
  FUZZ_CHECK(msg_get_sev(text) == numberOf(record, "_sev", true, 4, -1));

  char source[128], information[256];
  const char* message = nullptr;
  if (msg_parse_source(text, source, information, &message) == 1) {
    FUZZ_CHECK(std::strlen(source) < sizeof source && std::strlen(information) < sizeof information);
    FUZZ_CHECK(message != nullptr && message >= text + 3 && message <= text + record.size());
    FUZZ_CHECK(std::strncmp(message - 3, "mt=", 3) == 0);
    FUZZ_CHECK(message - 3 == text || std::strchr(" \t\r\n,\"')]}>", message[-4]) != nullptr);
  }

  static char out[MSG_RENDER_SIZE];
  std::string whole;
  bool rendered = false;
  const char* at = text + (offset > 0 ? offset : 0);
  for (int32_t room : {int32_t{MSG_RENDER_SIZE}, int32_t{5}, int32_t{64}}) {
    int32_t io = room;
    std::memset(out, 'x', static_cast<std::size_t>(room));
    const int32_t written = msg_render(system->display, at, out, &io);
    if (written < 0) continue;
    FUZZ_CHECK(written < room && out[written] == '\0' && std::strlen(out) == static_cast<std::size_t>(written));
    if (room == MSG_RENDER_SIZE) {
      whole.assign(out, static_cast<std::size_t>(written));
      rendered = true;
    } else if (io > room) {
      FUZZ_CHECK(written >= 4 && std::strcmp(out + written - 4, "...\n") == 0);
    } else if (rendered) {
      FUZZ_CHECK(whole == out);
    }
  }
  msg_deliver_record(system, text);
  return 0;
}
