// Fuzzes the session's handling of broker XML from the peer: any text, handed to the handler of
// received "BROKERCMD" messages (with 0xFF standing for line feeds), is parsed, classified and, when
// it holds a methodCall, run as a broker command against one session without a control channel:
// the bandwidth table, the answers and reports are built, nothing is sent. The table must stay
// sound: every manager entry a terminated name, every slot empty or of a kind 0 to 3.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/session_bandwidth.h"
#include "engine/session/session_broker.h"
#include "engine/session/tecl_session_internal.h"
#include "fuzz/EngineFuzzSupport.h"
#include "fuzz/FuzzSupport.h"

namespace {

tecl_callbacks g_callbacks = fuzz::quietCallbacks();

// One session for the whole run (making one per input would cost a thread start each time).
tecl_session* session() {
  static tecl_session* made = [] {
    setenv("TECL_NETBIOS_FALLBACK", "off", 1);
    setenv("TECL_HOST_DISCOVERY", "off", 1);
    sys_thread_register();
    sock_service_init();
    prop_table* properties = prop_table_create();
    // The destination is the target's own scratch folder: nothing is written anywhere else.
    const std::string destination = fuzz::Scratch::get().file("destination");
    const std::string settings[][2] = {{"user", "fuzz"},
                                       {"password", "secret"},
                                       {"mode", "send"},
                                       {"url_list", "cvtcp://localhost:1"},
                                       {"destination_dir", destination}};
    for (const auto& setting : settings)
      prop_set(properties, ("com.tessarin.interactivetransfer.engine." + setting[0]).c_str(), setting[1].c_str());
    return tecl_session_create(properties, "fuzz", nullptr, &g_callbacks, nullptr);
  }();
  return made;
}

void check_table(const session_bandwidth_table* table) {
  if (table == nullptr || table->entries == nullptr) return;
  for (int32_t m = 0; m < table->entries->count; ++m) {
    const session_bandwidth_manager& manager = table->entries->managers[m];
    if (memchr(manager.manager_name, 0, sizeof manager.manager_name) == nullptr) __builtin_trap();
    for (const session_bandwidth_source& source : manager.sources)
      if (source.kind < -1 || source.kind > 3 || memchr(source.source_name, 0, sizeof source.source_name) == nullptr)
        __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tecl_session* s = session();
  if (s == nullptr) __builtin_trap();
  std::string text(reinterpret_cast<const char*>(data), size);
  session_on_xml_message(s, text.data(), &g_callbacks);
  check_table(s->bandwidth_table);
  return 0;
}
