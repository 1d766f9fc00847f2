#pragma once
// The engine session API: one transfer between this computer and one transfer server, as the Transfer
// SDK drives it.
//
// One attempt, on the SDK's transfer thread (which has an engine slot): tecl_session_create; the
// optional hooks (file check, walk, file operations, trust settings on tecl_session_get_ssl_ctx);
// LBProbe when asked for; tecl_session_set_connect_timeout; tecl_session_run while it returns
// TECL_RUN_NEXT_ENTRY; tecl_session_perform_transfer (blocks, returns the completion code); then
// tecl_session_wait_streams_idle, tecl_session_get_restart_list, tecl_session_finalize_stats over that
// list, tecl_session_get_stats, tecl_session_build_file_report; tecl_session_destroy.
// tecl_session_cancel and tecl_session_set_bandwidth may come from another thread with a slot while
// the session runs; tecl_session_get_stats at any time between create and destroy.
//
// Ownership: the property table, the callbacks, the trace sinks and the client context given to
// create are borrowed for the session's whole life; the table given to tecl_session_run is owned by
// the session from then on. File lists the session hands out are the caller's (tecl_file_list_free),
// unless the caller hands one back with tecl_session_set_completion_list. Null sessions are ignored.
//
// The records named here but not defined are the engine's own (callbacks and file operations of the
// system layer, manifest items, report entries, bandwidth requests of the session layer); the SDK
// handles them through pointers.

#include <openssl/types.h>

#include <cstdint>

#include "engine/api/tecl_session_stats.h"

struct prop_table;
struct tecl_callbacks;
struct tecl_file_ops;
struct fs_stat_record;
struct channel_trace_sinks;
struct manifest_item;
struct file_report_entry;
struct broker_command_info;
struct session_bandwidth_request;
struct tecl_session;

// Results of tecl_session_run.
enum : int32_t {
  TECL_RUN_LOGGED_ON = 0,   // the control channel is connected and logged on
  TECL_RUN_NEXT_ENTRY = 1,  // this fallback entry failed; call again for the next one
  TECL_RUN_NO_ENTRY = 2,    // no entry left
  TECL_RUN_FAILED = 3,      // failed in a way that ends the transfer (TLS handshake, logon)
};

// Dispositions the file check callback receives and returns.
enum : uint32_t { TECL_FILE_DO_NOT_SEND = 1, TECL_FILE_SEND = 2 };

// The server host buffer of tecl_session_perform_transfer.
enum : int32_t { TECL_SERVER_HOST_BUFFER_SIZE = 2048 };

// (session, manifest item, status of the target file, the engine's decision) -> the decision to use.
using tecl_file_check_callback = uint32_t (*)(tecl_session* session, manifest_item* item,
                                              const fs_stat_record* target, uint32_t decision);
// (session, path, status, walk flags) -> 0 leaves the entry out.
using tecl_walk_callback = int32_t (*)(tecl_session* session, const char* path,
                                       const fs_stat_record* status, int32_t flags);

// A new session, or null when it was not made (the reason went to the event reporter).
tecl_session* tecl_session_create(prop_table* properties, const char* session_name,
                                  channel_trace_sinks* sinks, tecl_callbacks* callbacks,
                                  void* client_context);
void tecl_session_destroy(tecl_session* session);

void tecl_session_set_file_check_callback(tecl_session* session, tecl_file_check_callback callback);
void tecl_session_set_walk_callback(tecl_session* session, tecl_walk_callback callback);
// Copies the table into the session while it is still idle; later calls are ignored.
void tecl_session_set_file_ops(tecl_session* session, const tecl_file_ops* operations);
void* tecl_session_get_client_context(tecl_session* session);
SSL_CTX* tecl_session_get_ssl_ctx(tecl_session* session);
// Stores -1 for a negative value, 15 for 0 to 14, else the value (seconds).
void tecl_session_set_connect_timeout(tecl_session* session, int32_t seconds);

// The load-balancer probe: 0 when an address was reached, else the last result (63 when nothing could
// be tried).
int32_t LBProbe(tecl_session* session);

// One connection attempt over the next fallback entry; takes ownership of parameters. TECL_RUN_ value.
int32_t tecl_session_run(tecl_session* session, prop_table* parameters);
// Runs the transfer on a logged-on session until it ends; server_host (TECL_SERVER_HOST_BUFFER_SIZE
// bytes, or null) receives the server of the current fallback entry. The completion code.
int32_t tecl_session_perform_transfer(tecl_session* session, char* server_host);
void tecl_session_cancel(tecl_session* session);
// Applies a bandwidth command; *effective (when given) receives a new copy of the effective entry, or
// null, which the caller frees.
void tecl_session_set_bandwidth(tecl_session* session, broker_command_info* command,
                                session_bandwidth_request** effective);

void tecl_session_get_stats(tecl_session* session, tecl_session_stats* stats);

// End of an attempt: waits (1-second steps, at most 30) for the send stream to become idle and moves
// every remaining item onto the restart list.
void tecl_session_wait_streams_idle(tecl_session* session);
// 1 once the manifest exchange has finished.
int32_t tecl_session_manifest_done(tecl_session* session);
// The restart list once the session is terminating and its manifest exchange is done, else null.
manifest_item* tecl_session_get_restart_list(tecl_session* session);
// Installs a previous attempt's restart list (the session then owns it); 1 when installed.
int32_t tecl_session_set_completion_list(tecl_session* session, manifest_item* list);
// Recomputes the totals from a completed list into the session's statistics.
void tecl_session_finalize_stats(tecl_session* session, manifest_item* list);
// The same into a caller's record, logging "Finalizing stats" through callbacks when given.
void tecl_stats_finalize(tecl_session_stats* stats, manifest_item* list, const tecl_callbacks* callbacks);
// Head of the per-file report, valid until the next report or the session's end.
file_report_entry* tecl_session_build_file_report(tecl_session* session);
void tecl_file_list_free(manifest_item* list);
