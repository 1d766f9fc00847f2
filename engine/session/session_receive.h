#pragma once
// The receiving side's own helpers beside its element handlers (session_elements.h): the request list
// of a download and its look-up.
//
// Locks: both take the lists lock themselves (recursive; callers may hold it).

#include <cstdint>

struct tecl_session;
struct request_entry;

// Builds the request list from the `files` property on a receiving session (tecl_session_create):
// 1, or 0 when memory runs out (41104 reported; the session is not made).
int32_t session_build_requests(tecl_session* session);

// The request entry that a received name is (source or target name equivalent), marked found; an
// entry that is a folder above the name is marked found too but not returned. Null when the name is
// not named itself.
request_entry* session_find_requested(tecl_session* session, const char* received);
