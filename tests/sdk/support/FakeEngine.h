#pragma once
// A scriptable stand-in for the engine's start-up and session API (engine/api/), linked into the SDK's
// unit tests in place of the engine's layers above the system layer.
//
// Every function of the API counts its calls and returns what the script says; the host record and
// statistics functions copy the scripted record out. fake_engine::reset() zeroes the counters and
// restores the default script (every start-up call succeeds, a session is a non-null token,
// tecl_session_run logs on, perform_transfer completes with 0). Counters are atomic, so the fake may
// be called from engine and run threads; the script is read without a lock and is set by the test
// before the code under test runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/tecl_host_info.h"
#include "engine/api/tecl_session.h"

namespace fake_engine {

struct Calls {
  std::atomic<int> sock_service_init{0};
  std::atomic<int> sock_service_term{0};
  std::atomic<int> tecl_global_init{0};
  std::atomic<int> tecl_global_term{0};
  std::atomic<int> net_load_host_list{0};
  std::atomic<int> net_load_host_list_forced{0};  // calls with no file and force set
  std::atomic<int> tecl_get_host_info{0};
  std::atomic<int> session_create{0};
  std::atomic<int> session_destroy{0};
  std::atomic<int> session_run{0};
  std::atomic<int> session_perform_transfer{0};
  std::atomic<int> session_cancel{0};
  std::atomic<int> session_set_bandwidth{0};
  std::atomic<int> session_get_stats{0};
  std::atomic<int> session_hooks{0};  // file check, walk, file ops, connect timeout
  std::atomic<int> lb_probe{0};
  std::atomic<int> file_lists{0};     // restart/completion list, finalize, report, wait, free
  // What the last tecl_session_create was given.
  std::atomic<tecl_callbacks*> last_callbacks{nullptr};
  std::atomic<void*> last_client_context{nullptr};
  std::atomic<tecl_walk_callback> last_walk_callback{nullptr};
  // File lists handed back with tecl_session_set_completion_list, and freed with tecl_file_list_free.
  std::atomic<manifest_item*> last_completion_list{nullptr};
  std::atomic<int> completion_lists{0};
  std::atomic<int> list_frees{0};
  // The options word of the last record given to tecl_get_host_info.
  std::atomic<int32_t> last_host_info_options{0};
  // Whether the thread that called net_load_host_list had an engine slot.
  std::atomic<bool> host_list_caller_registered{false};
};

struct Script {
  int32_t sock_service_init_result = 1;
  int32_t net_load_host_list_result = 1;
  int32_t host_info_result = 1;
  tecl_host_info host_info{};  // copied into the caller's record, keeping the caller's options
  tecl_session* session = nullptr;  // null: a token of the fake's own
  int32_t run_result = TECL_RUN_LOGGED_ON;
  int32_t completion_code = 0;
  // Completion codes of the first perform_transfer calls, in order; completion_code after them.
  std::vector<int32_t> completion_codes;
  // Called inside perform_transfer (on the caller's thread) before it returns, e.g. to cancel.
  std::function<void()> on_perform;
  // Called inside tecl_session_destroy (on the caller's thread) before the session is gone, as the
  // engine's notification thread may still deliver while the destroy joins it.
  std::function<void()> on_destroy;
  int32_t lb_probe_result = 0;
  int32_t bandwidth_applied = -1;  // bytes per second of the effective entry; -1: no entry
  tecl_session_stats stats{};
  SSL_CTX* ssl_ctx = nullptr;  // what tecl_session_get_ssl_ctx returns
  manifest_item* restart_list = nullptr;  // what tecl_session_get_restart_list returns (a token)
};

Calls& calls();
Script& script();
void reset();

// Fills a host record's text fields (each cut to fit), for scripts.
void set_host_text(char* field, std::size_t size, const std::string& value);

}  // namespace fake_engine
