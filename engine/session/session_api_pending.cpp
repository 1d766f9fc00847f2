// Session API entries whose work is not built yet. Each answers as a session that has nothing to
// report: no manifest exchange, no restart list. The real entries replace these one
// by one (delete the matching stub here when an entry is built).

#include "engine/api/tecl_session.h"

void tecl_session_wait_streams_idle(tecl_session*) {}

int32_t tecl_session_manifest_done(tecl_session*) { return 0; }

manifest_item* tecl_session_get_restart_list(tecl_session*) { return nullptr; }

// Refused: the caller keeps (and frees) the list.
int32_t tecl_session_set_completion_list(tecl_session*, manifest_item*) { return 0; }

void tecl_session_finalize_stats(tecl_session*, manifest_item*) {}
