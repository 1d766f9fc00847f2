// The load-balancer probe: asks the balancer behind the first fallback entry for the server to use and
// points every fallback entry straight at it.
//
// Runs on the SDK's transfer thread after tecl_session_create and before tecl_session_run, while no
// connector thread exists, so the entries change without the fallback lock. Up to three passes over
// the first entry's address items; only a communication error (38, or -1) earns another pass.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/api/tecl_session.h"
#include "engine/platform/net_host_name.h"
#include "engine/platform/str_copy.h"
#include "engine/session/svrcmd.h"
#include "engine/session/tecl_session_internal.h"

namespace {

constexpr int32_t kProbeFailed = 63;
constexpr int32_t kPasses = 3;

void set_host(char* field, const char* host) { str_copy(field, SESSION_HOST_SIZE, host); }

// Every entry is named after the server; direct items dial it, relayed items keep their relay.
bool redirect_entries(tecl_session* session, const char* host) {
  for (int32_t e = 0; e < session->entry_count; ++e) {
    fallback_entry* entry = &session->entries[e];
    char* name = strdup(host);
    if (name == nullptr) return false;
    free(entry->name);
    entry->name = name;
    for (int32_t i = 0; i < entry->item_count; ++i) {
      fallback_item* item = &entry->items[i];
      if (strcmp(item->connect_address, item->target_host) == 0) set_host(item->connect_address, host);
      set_host(item->target_host, host);
    }
  }
  return true;
}

}  // namespace

int32_t LBProbe(tecl_session* session) {
  if (session == nullptr || session->entry_count < 1 || session->entries[0].item_count < 1) return kProbeFailed;
  const channel_trace_sinks* sinks = session->sinks;
  svr_connect_info* block = svrcmd_create(session->tls_context, session->callbacks, session->properties,
                                          sinks != nullptr ? sinks->control_log : nullptr, sinks != nullptr ? sinks->control_store : nullptr);
  if (block == nullptr) {
    SESSION_REPORT(session, 60148, 0, "msg='%s'", "LBProbe failed to allocate server command object\n");
    return kProbeFailed;
  }
  const fallback_entry* first = &session->entries[0];
  int32_t result = kProbeFailed;
  bool reached = false;
  for (int32_t passes_left = kPasses; passes_left > 0 && !reached;) {
    for (int32_t i = 0; i < first->item_count && !reached; ++i) {
      const fallback_item* item = &first->items[i];
      SESSION_VERBOSE(session, "LBProbe attempting to send probe message to '%s' via '%s:%d'\n", item->target_host,
                      item->connect_address, item->port);
      result = svrcmd_connect(block, item->target_host, item->port, item->connect_address);
      if (result == 0) {
        SESSION_VERBOSE(session, "LBProbe successfully completed probe message exchange with '%s' via '%s:%d'\n", item->target_host,
                        item->connect_address, item->port);
        reached = true;
      }
    }
    if (reached) break;
    if (result != 38 && result != -1) {
      SESSION_LOG(session, "LBProbe failed to send probe message to '%s', not retrying\n", first->items[0].target_host);
      break;
    }
    --passes_left;
    SESSION_LOG(session, "LBProbe failed to send probe message to '%s', retrying %d more time(s)\n", first->items[0].target_host,
                passes_left);
  }
  if (reached) {
    // The whole name is checked, so a name too long for the host fields is refused, never cut.
    char host[SVRCMD_RECEIVE_SIZE];
    svrcmd_get_host_name(block, host, sizeof host);
    host[sizeof host - 1] = '\0';
    if (host[0] != '\0' && net_check_host_name_length(host, session->callbacks) == 1) {
      SESSION_VERBOSE(session, "LBProbe enabled. Connections will be made directly to '%s' for control channel.\n", host);
      if (redirect_entries(session, host))
        SESSION_VERBOSE(session, "LBProbe - Fallback servers have been updated to %s.\n", host);
    }
  }
  svrcmd_free(block);
  return result;
}
