// The session's server list (url_list) into fallback entries, then pruning by allow_udp and
// allow_http. The first byte chooses the two allow flags; the rest is the list. Checks that every
// item points back at its entry and session, that names and ports are sane, and that pruning leaves
// no UDP (or HTTP) entry when it is not allowed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/session/tecl_session_internal.h"
#include "fuzz/EngineFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool allow_udp = (data[0] & 1) != 0;
  const bool allow_http = (data[0] & 2) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  tecl_callbacks callbacks = fuzz::quietCallbacks();
  auto* session = static_cast<tecl_session*>(calloc(1, sizeof(tecl_session)));
  session->callbacks = &callbacks;
  if (session_parse_url_list(session, text.c_str()) == 1) {
    session_prune_fallback_entries(session, allow_udp, allow_http);
    for (int32_t e = 0; e < session->entry_count; ++e) {
      const fallback_entry& entry = session->entries[e];
      if ((!allow_udp && entry.kind == FALLBACK_KIND_UDP) || (!allow_http && entry.kind == FALLBACK_KIND_HTTP)) abort();
      if (entry.item_count > 0 && entry.name == nullptr) abort();
      for (int32_t i = 0; i < entry.item_count; ++i) {
        const fallback_item& item = entry.items[i];
        if (item.entry != &entry || item.session != session) abort();
        if (item.port < 1 || item.port > 65535) abort();
        if (strnlen(item.target_host, SESSION_HOST_SIZE) >= SESSION_HOST_SIZE) abort();
      }
    }
  }
  session_free_fallback_entries(session);
  free(session);
  return 0;
}
