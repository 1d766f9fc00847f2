// Message records and process-controller lines as the peer sends them: field reads, source lines,
// rendering into small and large buffers, and delivery through a message system.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/platform/msg_record.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/sys_thread.h"

namespace {

void discard(void*, int32_t, int32_t, const char* text, int32_t length) {
  // Touch the text the way a callback would, within the length it was given.
  volatile char sink = 0;
  for (int32_t i = 0; i < length && text[i]; ++i)
    sink = static_cast<char>(sink ^ text[i]);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  msg_system* system = system_for_fuzzing();
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  const char* text = line.data();

  char value[64];
  msg_get_field(text, "_ms", value, sizeof value);
  msg_get_field(text, "_si", value, 1);
  msg_get_mid(text);
  msg_get_sev(text);
  const int32_t offset = msg_record_offset(text);

  char source[128], information[256];
  const char* message = nullptr;
  msg_parse_source(text, source, information, &message);

  static char out[MSG_RENDER_SIZE];
  for (int32_t room : {int32_t{5}, int32_t{64}, int32_t{MSG_RENDER_SIZE}}) {
    int32_t io = room;
    msg_render(system->display, text + (offset > 0 ? offset : 0), out, &io);
  }
  msg_deliver_record(system, text);
  return 0;
}
