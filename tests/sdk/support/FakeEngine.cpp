/*
 * Defines the engine's session functions over two globals: calls are recorded in g_calls and
 * answers are read from g_script. The one resource handled with real ownership is the property
 * table given to tecl_session_run, which stays in g_run_table until a run with another table or a
 * destroy frees it. Sessions are opaque pointers that are never dereferenced here, so calls are
 * not told apart by session.
 */
#include "tests/sdk/support/FakeEngine.h"

#include <cstdlib>
#include <cstring>

#include "engine/platform/prop_table.h"
#include "engine/platform/sys_thread.h"
#include "sdk/EngineBandwidthEntry.h"

namespace fake_engine {
namespace {

Calls g_calls;
Script g_script;
// Only the address is used: it gives a non-null session pointer without building a session.
char g_session_token;
// A single slot serves all sessions, so the fake can hold the table of only one at a time.
std::atomic<prop_table*> g_run_table{nullptr};

tecl_session* session_token() {
  return g_script.session != nullptr ? g_script.session : reinterpret_cast<tecl_session*>(&g_session_token);
}

}  // namespace

Calls& calls() { return g_calls; }
Script& script() { return g_script; }

// Atomics cannot be copy-assigned, so the counters are cleared one by one, and a counter added to
// Calls must be added here too. The script is replaced without a lock, so no other thread may be
// using the fake. g_run_table is left alone; its table is freed by tecl_session_destroy.
void reset() {
  for (auto* counter :
       {&g_calls.sock_service_init, &g_calls.sock_service_term, &g_calls.tecl_global_init,
        &g_calls.tecl_global_term, &g_calls.net_load_host_list, &g_calls.net_load_host_list_forced,
        &g_calls.tecl_get_host_info, &g_calls.session_create, &g_calls.session_destroy,
        &g_calls.session_run, &g_calls.session_perform_transfer, &g_calls.session_cancel,
        &g_calls.session_set_bandwidth, &g_calls.session_get_stats, &g_calls.session_hooks,
        &g_calls.lb_probe, &g_calls.file_lists, &g_calls.completion_lists, &g_calls.list_frees}) {
    counter->store(0);
  }
  g_calls.last_host_info_options.store(0);
  g_calls.last_callbacks.store(nullptr);
  g_calls.last_walk_callback.store(nullptr);
  g_calls.last_completion_list.store(nullptr);
  g_calls.last_client_context.store(nullptr);
  g_calls.host_list_caller_registered.store(false);
  g_script = Script{};
}

// With a size of 8, "abcdefgh" is cut to 7 characters plus the terminator. The size must be at
// least 1, because size - 1 would wrap around at 0.
void set_host_text(char* field, std::size_t size, const std::string& value) {
  const std::size_t n = value.size() < size ? value.size() : size - 1;
  std::memcpy(field, value.data(), n);
  field[n] = '\0';
}

}  // namespace fake_engine

using fake_engine::g_calls;
using fake_engine::g_script;
using fake_engine::g_run_table;

int32_t sock_service_init() {
  ++g_calls.sock_service_init;
  return g_script.sock_service_init_result;
}
void sock_service_term() { ++g_calls.sock_service_term; }
void tecl_global_init() { ++g_calls.tecl_global_init; }
void tecl_global_term() { ++g_calls.tecl_global_term; }

int32_t net_load_host_list(const char* file, int32_t force) {
  ++g_calls.net_load_host_list;
  if (file == nullptr && force != 0) ++g_calls.net_load_host_list_forced;
  // A negative result from sys_thread_self means that the calling thread has no engine slot.
  g_calls.host_list_caller_registered.store(sys_thread_self() >= 0);
  return g_script.net_load_host_list_result;
}

int32_t tecl_get_host_info(tecl_host_info* record, const tecl_callbacks*) {
  ++g_calls.tecl_get_host_info;
  g_calls.last_host_info_options.store(record->options);
  // Set aside because the assignment below overwrites the whole record. The record is filled even
  // when the scripted result reports a failure.
  const int32_t options = record->options;
  *record = g_script.host_info;
  record->options = options;
  return g_script.host_info_result;
}

tecl_session* tecl_session_create(prop_table*, const char*, channel_trace_sinks*, tecl_callbacks* callbacks,
                                  void* client_context) {
  ++g_calls.session_create;
  g_calls.last_callbacks.store(callbacks);
  g_calls.last_client_context.store(client_context);
  return fake_engine::session_token();
}
void tecl_session_destroy(tecl_session*) {
  ++g_calls.session_destroy;
  // Runs before the table is freed, so the hook can still reach the table of the last run.
  if (g_script.on_destroy) g_script.on_destroy();
  // The session owns the table of its last tecl_session_run.
  prop_table_free(g_run_table.exchange(nullptr));
}
void tecl_session_set_file_check_callback(tecl_session*, tecl_file_check_callback) { ++g_calls.session_hooks; }
void tecl_session_set_walk_callback(tecl_session*, tecl_walk_callback callback) {
  ++g_calls.session_hooks;
  g_calls.last_walk_callback.store(callback);
}
void tecl_session_set_file_ops(tecl_session*, const tecl_file_ops*) { ++g_calls.session_hooks; }
// Gives the context of the latest tecl_session_create, whichever session is passed.
void* tecl_session_get_client_context(tecl_session*) { return g_calls.last_client_context.load(); }
SSL_CTX* tecl_session_get_ssl_ctx(tecl_session*) { return g_script.ssl_ctx; }
void tecl_session_set_connect_timeout(tecl_session*, int32_t) { ++g_calls.session_hooks; }
int32_t LBProbe(tecl_session*) {
  ++g_calls.lb_probe;
  return g_script.lb_probe_result;
}
int32_t tecl_session_run(tecl_session*, prop_table* parameters) {
  ++g_calls.session_run;
  // Ownership passes to the fake whatever run_result says. Running again with the same table must
  // not free it, since the slot still points to it.
  prop_table* previous = g_run_table.exchange(parameters);
  if (previous != parameters) prop_table_free(previous);
  return g_script.run_result;
}
int32_t tecl_session_perform_transfer(tecl_session*, char* server_host) {
  // The count before the increment is the index into completion_codes: with codes {5, 0} and
  // completion_code 7, the calls return 5, 0, 7, 7. It counts from the last reset() across all
  // sessions.
  const int call = g_calls.session_perform_transfer++;
  if (server_host != nullptr) server_host[0] = '\0';
  if (g_script.on_perform) g_script.on_perform();
  if (call < static_cast<int>(g_script.completion_codes.size())) return g_script.completion_codes[static_cast<std::size_t>(call)];
  return g_script.completion_code;
}
void tecl_session_cancel(tecl_session*) { ++g_calls.session_cancel; }
void tecl_session_set_bandwidth(tecl_session*, broker_command_info*, session_bandwidth_request** effective) {
  ++g_calls.session_set_bandwidth;
  if (effective == nullptr) return;
  *effective = nullptr;
  // A negative value leaves the caller with a null entry, whereas 0 still produces an entry with a
  // throttle of 0.
  if (g_script.bandwidth_applied < 0) return;
  // Zeroed memory leaves the fields other than throttle at 0. The fake keeps no pointer to the
  // entry, so releasing it is up to the caller.
  auto* entry = static_cast<EngineBandwidthEntry*>(std::calloc(1, sizeof(EngineBandwidthEntry)));
  entry->throttle = g_script.bandwidth_applied;
  *effective = reinterpret_cast<session_bandwidth_request*>(entry);
}
void tecl_session_get_stats(tecl_session* session, tecl_session_stats* stats) {
  ++g_calls.session_get_stats;
  // A null session or record is still counted, but nothing is copied.
  if (session != nullptr && stats != nullptr) *stats = g_script.stats;
}
void tecl_session_wait_streams_idle(tecl_session*) { ++g_calls.file_lists; }
int32_t tecl_session_manifest_done(tecl_session*) { return 1; }
manifest_item* tecl_session_get_restart_list(tecl_session*) {
  ++g_calls.file_lists;
  return g_script.restart_list;
}
int32_t tecl_session_set_completion_list(tecl_session*, manifest_item* list) {
  ++g_calls.file_lists;
  ++g_calls.completion_lists;
  g_calls.last_completion_list.store(list);
  return list != nullptr ? 1 : 0;
}
void tecl_session_finalize_stats(tecl_session*, manifest_item*) { ++g_calls.file_lists; }
void tecl_stats_finalize(tecl_session_stats*, manifest_item*, const tecl_callbacks*) { ++g_calls.file_lists; }
file_report_entry* tecl_session_build_file_report(tecl_session*) {
  ++g_calls.file_lists;
  return nullptr;
}
// The list is counted but not touched, so a script can use a pointer to no real list as its
// restart_list.
void tecl_file_list_free(manifest_item*) {
  ++g_calls.file_lists;
  ++g_calls.list_frees;
}
