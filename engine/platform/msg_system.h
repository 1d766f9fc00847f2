#pragma once
// The message system: turns a catalog code and named arguments into a message record, expands records
// into display text from the catalog, and hands the text to the client's callbacks.
//
// A post names its arguments in an argument format such as "file='%s' err='%s'", whose conversions
// the values fill as in printf; the record writer turns it into one record field per argument
// (engine/platform/msg_record.h). Expanding a record replaces each %name% of the code's catalog
// template by the record's field of that name; errors and warnings are prefixed with their code,
// right-aligned in five columns. Codes missing from the catalog, records without a code or with a
// severity outside 0..3, and unparsable records pass through as their own text. A severity above the
// system's threshold is dropped (0 error, 1 warning, 2 information, 3 debug: threshold T passes 0..T).
//
// Locks: each context has its own engine lock and the system lock serialises msg_post_callback and
// msg_deliver_record per system. Order: system lock, then the display context, then the raw context
// (delivery); posting takes the system lock, then the raw context, then, inside rendering, the display
// context. Message callbacks run outside the lock of the context that produced their text but while
// the posting or delivering thread holds the system lock; engine locks are recursive, so a callback may
// post again on the same thread. Every caller must be an engine thread or registered
// (sys_thread_register).
//
// Memory: every record and expansion is built in the contexts' fixed 65536-byte buffers; the text a
// callback receives lives in a buffer of the calling thread's own (one per nesting depth, made on the
// thread's first post at that depth and kept until the thread ends), so a callback that posts or
// delivers again cannot overwrite the text it is still reading, and no post allocates or puts its
// buffers on the (128 KB) stack of an engine thread.
//
// Lifetime: create after msg_catalog_init, free before msg_catalog_free. msg_system_free may be called
// from inside one of the system's own callbacks: the system is then released when the outermost post
// or delivery in progress returns.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_record.h"

enum : int32_t {
  MSG_SEV_ERROR = 0,
  MSG_SEV_WARNING = 1,
  MSG_SEV_INFORMATION = 2,
  MSG_SEV_DEBUG = 3,
};

enum : int32_t {
  MSG_BUFFER_SIZE = 65536,    // record, record copy and expansion buffers
  MSG_RECORD_MAX = 65534,     // longest record before its final line feed
  MSG_FORMAT_MAX = 1023,      // longest argument format
  MSG_MAX_FIELDS = 50,        // fields parsed per record; the rest is ignored
  MSG_RENDER_SIZE = 32767,    // text handed to the message callback of a post
  MSG_SOURCE_MAX = 127,       // source name
  MSG_INFORMATION_MAX = 255,  // source information
  MSG_PACKAGE_MAX = 63,       // package name
};

// Receives the display text of each message. `length` is the render's size: the text's length plus
// one for its NUL (for a post), or the text's length (for a delivered peer record).
using msg_callback = void (*)(void* user, int32_t code, int32_t severity, const char* text, int32_t length);
// Writes display text somewhere: the default printer's output (stream or user data, text, length).
using msg_text_callback = void (*)(void* stream, const char* text, int32_t length);

struct msg_field {
  const char* name;   // points into the display context's record copy
  const char* value;  // likewise; 0xFF bytes still stand for line feeds
};

// Expander.
struct msg_display_context {
  msg_text_callback raw_text;  // default msg_print_text
  void* user;
  const msg_catalog_entry* catalog;  // the catalog table while the context may expand
  int32_t field_count;
  msg_field fields[MSG_MAX_FIELDS];
  char record[MSG_BUFFER_SIZE];     // copy of the record whose fields were parsed last
  char expansion[MSG_BUFFER_SIZE];  // output of msg_expand_record
  int32_t lock;
  int32_t running;          // callbacks running outside the lock
  int32_t release_pending;  // freed by the last running callback
};

// Record writer.
struct msg_raw_context {
  char source[MSG_SOURCE_MAX + 1];
  char information[MSG_INFORMATION_MAX + 1];
  char package[MSG_PACKAGE_MAX + 1];  // no setter: stays empty
  int32_t threshold;
  msg_callback callback;
  void* user;
  msg_display_context* display;
  char record[MSG_BUFFER_SIZE];
  int32_t lock;
  int32_t running;
  int32_t release_pending;
};

struct msg_system {
  int32_t lock;
  FILE* stream;  // the default printer's output: stderr, stdout while msg_post_callback runs
  msg_raw_context* raw;
  msg_display_context* display;
  int32_t active;           // posts and deliveries in progress (under the system lock)
  int32_t release_pending;  // msg_system_free ran inside one of them
};

// --- System ---

// A system at the threshold with the callbacks that are given (null: keep the defaults, i.e. no message
// callback and msg_print_text), the user data in both contexts and the display context linked to the
// raw one. Null when memory or a lock is short (the reason is written to stderr).
msg_system* msg_system_create(int32_t threshold, void* user, msg_callback callback,
                              msg_text_callback raw_text);

// A system with the defaults and the threshold, without user data or display link: it posts nothing
// until msg_system_create's second half is done. Null on failure (reason on stderr).
msg_system* msg_init(int32_t threshold);

void msg_system_free(msg_system* system);

// --- Posting ---

// The event reporter (first entry of the engine's callback table; `system` is its user data). Code 1
// (MSG_CODE_RAW_TEXT) posts the format itself as text, without conversion. Empty or null source name
// and information mean the system's own. Returns msg_post_code's result, 0 for a null system.
int msg_post_callback(void* system, int32_t code, int32_t severity, const char* source,
                      const char* information, const char* format, ...);

// Posts through a raw context: 1 when handled (posted or filtered by the threshold), 0 when the context,
// its user data, its display context, the display context's user data or the callback is missing, or
// the context's lock cannot be taken.
int32_t msg_post_code(msg_raw_context* raw, int32_t code, int32_t severity, const char* source,
                      const char* information, msg_callback callback, void* user, const char* format,
                      va_list arguments);

// Writes a record into the raw context's record buffer; its length including the final line feed, or 0
// for an improper argument format (a messaging error line then goes to stderr). The caller holds the
// raw context's lock.
int32_t msg_format_record(msg_raw_context* raw, int32_t code, int32_t severity, const char* source,
                          const char* information, const char* format, va_list arguments);

// --- Expanding ---

// Writes the display text of a record into destination (*size bytes). Returns the length written; *size
// receives the full text length plus one, or -1 when the expansion failed or the call is refused (-1
// result: missing context, catalog, destination or record). A text that does not fit is cut to
// *size - 5 bytes followed by "...\n" (destination of at least 5 bytes).
int32_t msg_render(msg_display_context* display, const char* record, char* destination, int32_t* size);

// Expands the record whose fields were parsed last with the entry's first template into the context's
// expansion buffer; its length, or 0 on failure. The caller holds the display lock.
int32_t msg_expand_record(msg_display_context* display, const msg_catalog_entry* entry);

// Splits a record into the context's fields: their count, or -1 when the record does not parse (a
// separator before its field's '=' or a record that ends inside a value). The caller holds the display
// lock.
int32_t msg_parse_fields(const char* record, msg_display_context* display);

// Copies the value of the first parsed field with exactly this name: whole when shorter than size - 1,
// else cut to size - 4 characters and "...". A missing field gives "(null)" and 0; found gives 1.
int32_t msg_field_get(const msg_display_context* display, const char* name, char* destination, int32_t size);

// --- Peer records and defaults ---

// Expands a record received from the peer and hands it to the message callback (code or 0, severity or
// -1, text, length without NUL); the record's own text when it does not expand.
void msg_deliver_record(msg_system* system, const char* record);

// The default message callback: prints the text through the raw-text callback unless its severity is
// above 2; a text that is itself an expandable record is printed expanded. `user` is the system.
void msg_stdout_callback(void* user, int32_t code, int32_t severity, const char* text, int32_t length);

// The default raw-text callback: writes the text with "%s" to the stream (a FILE*).
void msg_print_text(void* stream, const char* text, int32_t length);
