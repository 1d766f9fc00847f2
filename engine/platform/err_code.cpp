/*
 * Packs an error's numbering and number into one 32-bit code, remembers a thread's last errors and
 * turns codes into text. A failing layer stores a number with err_set_last; a caller on the same
 * thread gets it back tagged from err_get_last and can pass it to err_text. err_text picks a
 * helper by kind, and those for kinds 1 to 3 mostly go back to an errno through err_errno.h and
 * use the system's wording. The buffer and cells are thread_local, so no lock is needed.
 */
#include "engine/platform/err_code.h"

#include <netdb.h>
#include <openssl/err.h>
#include <string.h>

#include <cstdio>

#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"

namespace {

constexpr size_t TEXT_BUFFER_SIZE = 2048;

// The calling thread's text buffer and last-error cells (kinds 1, 2, 3 at index 1..3).
thread_local char tl_text[TEXT_BUFFER_SIZE];
// Holds bare numbers, zero at thread start: err_get_last(2) on a fresh thread gives 0x20000000,
// not 0. Index 0 stays unused.
thread_local int32_t tl_last[4];

// The system's text for errno e into the thread's buffer; false when it has none.
bool errno_text(int e, char* out, size_t size) {
  // The reverse look-ups give 0 for a number they don't know, which strerror_r would describe as
  // success.
  if (e <= 0) return false;
  // The GNU strerror_r returns the text (maybe a static one) rather than filling the buffer.
  const char* text = strerror_r(e, out, size);
  // Refusing this text lets the caller print the engine's number instead of the errno.
  if (text == nullptr || *text == '\0' || strncmp(text, "Unknown error", 13) == 0) return false;
  if (text != out) snprintf(out, size, "%s", text);
  return true;
}

void windows_text(int32_t number, char* out, size_t size) {
  if (number == ERR_WIN_SUCCESS) {
    snprintf(out, size, "%s", "Success");
    return;
  }
  if (!errno_text(err_errno_from_windows(number), out, size)) {
    snprintf(out, size, "Windows error number %d", number);
  }
}

void socket_text(int32_t number, char* out, size_t size) {
  int eai = 0;
  switch (number) {
    case ERR_WSAHOST_NOT_FOUND:
      eai = EAI_NONAME;
      break;
    case ERR_WSATRY_AGAIN:
      eai = EAI_AGAIN;
      break;
    case ERR_WSANO_RECOVERY:
      eai = EAI_FAIL;
      break;
    case ERR_WSANO_DATA:
      eai = EAI_NODATA;
      break;
    default:
      break;
  }
  if (eai != 0) {
    snprintf(out, size, "%s", gai_strerror(eai));
    return;
  }
  // A socket code may also hold a runtime socket number (101 address not available, ...).
  int e = err_errno_from_socket(number);
  // The range check keeps a small unknown number from getting a file error's text.
  if (e == 0 && number >= ERR_RT_EADDRINUSE && number <= ERR_RT_EWOULDBLOCK) e = err_errno_from_runtime(number);
  if (!errno_text(e, out, size)) snprintf(out, size, "Socket error number %d", number);
}

void tls_text(int32_t number, char* out, size_t size) {
  if (number == ERR_TLS_NO_DETAILS_NUMBER) {
    snprintf(out, size, "%s", "SSL error");
    return;
  }
  // Number 0x00140086 gives library 0x14 = 20 and reason 0x086 = 134; ERR_PACK rebuilds the TLS
  // library's own layout from them.
  const int lib = (number >> 16) & 0xFF;
  const int reason = number & 0xFFF;
  const char* text = ERR_reason_error_string(ERR_PACK(lib, 0, reason));
  if (text != nullptr) {
    snprintf(out, size, "SSL error - %s", text);
  } else {
    snprintf(out, size, "SSL error - library %d reason %d", lib, reason);
  }
}

}  // namespace

int32_t err_make_code(int32_t number, int32_t kind) {
  if (kind >= ERR_KIND_RUNTIME && kind <= ERR_KIND_WINDOWS) {
    // The mask keeps a negative or large number out of the kind bits: kind 2 with 10054 gives
    // 0x20002746, with -1 gives 0x2FFFFFFF.
    return static_cast<int32_t>((static_cast<uint32_t>(kind) << 28) | (static_cast<uint32_t>(number) & 0x0FFFFFFFu));
  }
  if (kind == ERR_KIND_TLS) {
    // Going through uint32_t stops a negative number from sign-extending into the upper half of a
    // 64-bit long.
    const auto e = static_cast<unsigned long>(static_cast<uint32_t>(number));
    const uint32_t lib = static_cast<uint32_t>(ERR_GET_LIB(e)) & 0xFFu;
    const uint32_t reason = static_cast<uint32_t>(ERR_GET_REASON(e)) & 0xFFFu;
    return static_cast<int32_t>((4u << 28) | (lib << 16) | reason);
  }
  return -1;
}

int32_t err_get_last(int32_t kind) {
  if (kind < ERR_KIND_RUNTIME || kind > ERR_KIND_WINDOWS) return -1;
  return err_make_code(tl_last[kind], kind);
}

void err_set_last(int32_t code, int32_t kind) {
  if (kind != ERR_KIND_SOCKET && kind != ERR_KIND_WINDOWS) kind = ERR_KIND_RUNTIME;
  // Tag bits in code are dropped, so the kind argument alone picks the cell.
  tl_last[kind] = err_number(code);
}

const char* err_text(int32_t code) {
  char* out = tl_text;
  const size_t size = sizeof tl_text;
  const int32_t kind = err_kind(code);
  const int32_t number = err_number(code);
  switch (kind) {
    case ERR_KIND_RUNTIME:
      // 100005 is described as Windows number 5.
      if (number >= ERR_RT_WINDOWS_BASE) {
        windows_text(number - ERR_RT_WINDOWS_BASE, out, size);
      } else if (number == ERR_RT_BUSY_RESOURCE) {
        windows_text(ERR_WIN_BUSY, out, size);
      } else if (!errno_text(err_errno_from_runtime(number), out, size)) {
        snprintf(out, size, "Runtime error number %d\n", number);
      }
      break;
    case ERR_KIND_SOCKET:
      socket_text(number, out, size);
      break;
    case ERR_KIND_WINDOWS:
      windows_text(number, out, size);
      break;
    case ERR_KIND_TLS:
      tls_text(number, out, size);
      break;
    default:
      snprintf(out, size, "Unsupported error number type %d with error number %d", kind, number);
      break;
  }
  return out;
}
