#pragma once
// Tagged error codes: one 32-bit number that says which numbering an error belongs to.
//
// Bits 28-31 hold the kind, bits 0-27 the number:
//   1 runtime library  the C runtime's numbering (err_numbers.h, ERR_RT_); the file layer also stores
//                      170 for a busy resource and Windows codes plus 100000
//   2 socket           Winsock's numbering (ERR_WSA), or a runtime socket number such as 101 or 102
//   3 Windows          Windows' error codes (ERR_WIN_)
//   4 TLS              bits 16-23 the TLS library's library number, bits 0-11 its reason number;
//                      ERR_TLS_NO_DETAILS stands for a TLS error without details
//
// The last error of kinds 1 to 3 is kept per thread, one cell per kind (never errno itself: the
// numberings differ). Layers that call the operating system translate errno into the engine's numbering
// at their boundary (err_errno.h) and store it here; callers read it after a failed call.
//
// err_text writes into a 2048-byte buffer of the calling thread: the text stays valid until the same
// thread calls err_text again. Texts are the system's texts for the matching errno where one exists.
//
// All functions are safe on any thread.

#include <cstdint>

enum : int32_t {
  ERR_KIND_RUNTIME = 1,
  ERR_KIND_SOCKET = 2,
  ERR_KIND_WINDOWS = 3,
  ERR_KIND_TLS = 4,
};

// A TLS error without details, as a whole tagged code.
constexpr int32_t ERR_TLS_NO_DETAILS = 0x4FFFFFFF;
constexpr int32_t ERR_TLS_NO_DETAILS_NUMBER = 0x0FFFFFFF;

// The kind of a tagged code (bits 28-31) and its number (bits 0-27).
constexpr int32_t err_kind(int32_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code) >> 28); }
constexpr int32_t err_number(int32_t code) { return code & 0x0FFFFFFF; }

// Kinds 1-3: the kind above the low 28 bits of number. Kind 4: number is a TLS library error code
// (as its error queue gives it) reduced to library and reason. Any other kind: -1.
int32_t err_make_code(int32_t number, int32_t kind);

// The calling thread's last error of kind 1, 2 or 3 as a tagged code; -1 for other kinds.
int32_t err_get_last(int32_t kind);

// Stores the low 28 bits of code as the calling thread's last error of kind 2 or 3; any other kind
// stores it as the runtime library's (kind 1).
void err_set_last(int32_t code, int32_t kind);

// The text of a tagged code, in the calling thread's text buffer.
const char* err_text(int32_t code);
