#pragma once
// The "http_transport" BIO: the cipher library's reads and writes over an HTTP tunnel session
// (httptrans.h), one of the engine's transport BIOs (bio_transport.h has their common contract).
//
//   read / write   httptrans_recv / httptrans_send; a result of 0 or less with the socket error 10035
//                  (would block) sets the retry flags, so the caller waits and calls again.
//   control        get/set close flag; flush and duplicate 1; reset 0; pending: httptrans_get_pending,
//                  also stored as int32_t through the pointer, -1 before init; set and get descriptor -1;
//                  anything else 0.
//   destroy        with the close flag set, the session ends (httptrans_term).
// The generic waits of bio_transport.h wait in httptrans_select with a control of their own, so that
// they block until the tunnel is readable or writable, the time-out passes or the tunnel ends; the
// blocking switch is httptrans_set_session_mode with the inverse flag.

#include <openssl/bio.h>

#include <cstdint>

struct httptrans_session;

// A new BIO over the session (init 1); close_flag 1 makes the BIO own it. Null on failure.
BIO* bio_http_transport_new(httptrans_session* session, int32_t close_flag);
