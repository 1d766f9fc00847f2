#include "engine/platform/log_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/log_store_buffer.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/sys_wait.h"
#include "engine/platform/time_clock.h"

namespace {

constexpr char kTruncated[] = "... (truncated)\n";
constexpr std::size_t kTruncatedLength = sizeof kTruncated - 1;

// Writes all of it to the engine descriptor (fs_write goes on after short writes and interrupts);
// errors lose the rest and leave the writer's last error as it was.
void write_all(int32_t fd, const char* data, std::size_t count) {
  const int32_t kept = err_get_last(ERR_KIND_RUNTIME);
  if (fs_write(fd, data, static_cast<int32_t>(count)) < 0) err_set_last(kept, ERR_KIND_RUNTIME);
}

// Appends `count` bytes of `text` to `line` at `length`, every control character but the tab written as
// \n, \r or \xNN, up to LOG_STORE_TEXT_MAX characters (an escape is never cut in two); the new length.
std::size_t escape_into(char* line, std::size_t length, const char* text, std::size_t count) {
  static const char hex[] = "0123456789ABCDEF";
  const std::size_t end = length + LOG_STORE_TEXT_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c != 0x7F) || c == '\t') {
      if (length + 1 > end) break;
      line[length++] = static_cast<char>(c);
    } else if (c == '\n' || c == '\r') {
      if (length + 2 > end) break;
      line[length++] = '\\';
      line[length++] = c == '\n' ? 'n' : 'r';
    } else {
      if (length + 4 > end) break;
      line[length++] = '\\';
      line[length++] = 'x';
      line[length++] = hex[c >> 4];
      line[length++] = hex[c & 0xF];
    }
  }
  return length;
}

// Keeps a line in the ring, dropping the oldest lines that the new bytes cover so that the ring always
// starts with a complete line. A line longer than 4096 characters keeps its first 4096, the last four
// of them becoming "...\n".
void ring_add(log_store* s, const char* line, std::size_t length) {
  const bool cut = length > LOG_STORE_LINE_MAX;
  const std::size_t kept = cut ? static_cast<std::size_t>(LOG_STORE_LINE_MAX) : length;
  const std::size_t n = kept + 1;  // with its NUL
  const std::size_t size = LOG_STORE_RING_SIZE;
  const std::size_t write = static_cast<std::size_t>(s->ring_write);

  // Lines whose first byte lies in [write, write + n) (circularly) are overwritten: drop them whole.
  while (s->ring_filled) {
    const std::size_t oldest = static_cast<std::size_t>(s->ring_oldest);
    if ((oldest + size - write) % size >= n)
      break;
    std::size_t p = oldest;
    for (std::size_t i = 0; i < size && s->ring[p] != '\0'; ++i)
      p = (p + 1) % size;
    const std::size_t next = (p + 1) % size;
    if (next == write) {
      s->ring_filled = 0;  // every line is gone
      s->ring_oldest = static_cast<int32_t>(write);
      break;
    }
    s->ring_oldest = static_cast<int32_t>(next);
  }

  auto put = [&](std::size_t offset, char c) { s->ring[(write + offset) % size] = c; };
  const std::size_t first = kept < size - write ? kept : size - write;
  std::memcpy(s->ring + write, line, first);
  std::memcpy(s->ring, line + first, kept - first);
  put(kept, '\0');
  if (cut) {
    const char marker[] = "...\n";
    for (std::size_t i = 0; i < 4; ++i)
      put(kept - 4 + i, marker[i]);
  }
  if (!s->ring_filled) {
    s->ring_oldest = static_cast<int32_t>(write);
    s->ring_filled = 1;
  }
  s->ring_write = static_cast<int32_t>((write + n) % size);
}

void ring_clear(log_store* s) {
  s->ring_write = 0;
  s->ring_oldest = 0;
  s->ring_filled = 0;
}

// Writes the ring's lines, oldest first and without their NULs, in one write.
void ring_flush(log_store* s) {
  if (!s->ring_filled)
    return;
  char* out = static_cast<char*>(std::malloc(LOG_STORE_RING_SIZE));
  if (!out)
    return;
  std::size_t count = 0;
  std::size_t p = static_cast<std::size_t>(s->ring_oldest);
  const std::size_t end = static_cast<std::size_t>(s->ring_write);
  do {
    if (s->ring[p] != '\0')
      out[count++] = s->ring[p];
    p = (p + 1) % LOG_STORE_RING_SIZE;
  } while (p != end);
  write_all(s->fd, out, count);
  std::free(out);
}

bool admitted(const log_store* s, int32_t flags) {
  if (!s || !s->sink)
    return false;
  if (!s->enabled && !(flags & LOG_STORE_ALWAYS))
    return false;
  return s->ring_mode || s->fd != -1 || s->sink->line;
}

}  // namespace

log_store* log_store_create() {
  auto* store = static_cast<log_store*>(std::calloc(1, sizeof(log_store)));
  if (!store)
    return nullptr;
  store->lock = sys_lock_create(0);
  if (store->lock == SYS_NONE) {
    std::free(store);
    return nullptr;
  }
  store->fd = -1;
  store->enabled = 1;
  store->ring_mode = 1;
  store->stamp_second = -1;
  return store;
}

void log_store_set_sink(log_store* store, log_store_sink* sink) {
  if (!store || sys_lock_acquire(store->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED)
    return;
  store->sink = sink;
  sys_lock_release(store->lock);
}

void log_store_attach(log_store* store, int32_t fd, int32_t enabled, int32_t flush) {
  if (!store || sys_lock_acquire(store->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED)
    return;
  if (!store->buffer && fd != -1)
    store->buffer = log_store_buffer_create();  // the first file: from now on lines go out in blocks
  if (store->buffer)
    log_store_buffer_set_fd(store->buffer, fd);
  store->fd = fd;
  __atomic_store_n(&store->enabled, enabled, __ATOMIC_RELAXED);  // also read without the lock
  if (flush == 1) {
    if (fd != -1)
      ring_flush(store);
  } else {
    ring_clear(store);
    store->ring_mode = 0;
  }
  sys_lock_release(store->lock);
}

void log_store_free(log_store* store, int32_t close_file) {
  if (!store)
    return;
  sys_lock_acquire(store->lock, SYS_INFINITE);
  log_store_buffer_free(store->buffer);  // writes what it holds
  store->buffer = nullptr;
  if (close_file && store->fd != -1) {
    fs_close(store->fd);
    store->fd = -1;
  }
  sys_lock_destroy(store->lock);  // while held: a writer still waiting gets "aborted" and leaves
  std::free(store);
}

void log_store_vprintf(log_store* store, int32_t flags, const char* format, va_list arguments) {
  if (!store || !format)
    return;
  // A store that is not enabled ("info" and coarser) refuses its trace lines here, before the lock that
  // every writing thread shares: a line that races with the attach that enables the store counts as
  // written before it.
  if (!(flags & LOG_STORE_ALWAYS) && __atomic_load_n(&store->enabled, __ATOMIC_RELAXED) == 0)
    return;
  const int32_t number = sys_thread_self_number();
  if (sys_lock_acquire(store->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED)
    return;
  // Admission is decided under the lock, so that a concurrent attach is seen whole.
  if (!admitted(store, flags)) {
    sys_lock_release(store->lock);
    return;
  }

  char* line = store->line;
  std::size_t length = 0;
  const bool tagged = flags & (LOG_STORE_DATA | LOG_STORE_CONTROL);
  if (!tagged && ((flags & LOG_STORE_STAMP) || number != 0)) {
    time_value now{};
    time_now(&now, nullptr);
    if (now.seconds != store->stamp_second) {  // the date and time change once a second
      struct tm utc {};
      if (!time_gmtime(now.seconds, &utc))
        std::memset(&utc, 0, sizeof utc);
      const int made = std::snprintf(store->stamp, sizeof store->stamp, "%d-%02d-%02d %02d:%02d:%02d",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                     utc.tm_sec);
      store->stamp_length = made < 0 ? 0 : made < 32 ? made : 31;
      store->stamp_second = now.seconds;
    }
    std::memcpy(line, store->stamp, static_cast<std::size_t>(store->stamp_length));
    length = static_cast<std::size_t>(store->stamp_length);
    length += static_cast<std::size_t>(
        std::snprintf(line + length, 32, ".%03d (%d) ", static_cast<int>(now.microseconds / 1000), number));
  } else {
    const char* prefix = (flags & LOG_STORE_DATA) ? "DATA_CHANNEL: " : tagged ? "CONTROL_CHANNEL: " : "  ";
    length = std::strlen(prefix);
    std::memcpy(line, prefix, length);
  }

  // The text: at most 4096 bytes with its NUL; a longer one, or a formatting failure, keeps what fits.
  char* text = store->text;
  text[0] = '\0';
  va_list copy;
  va_copy(copy, arguments);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int written = std::vsnprintf(text, LOG_STORE_TEXT_MAX + 1, format, copy);
#pragma GCC diagnostic pop
  va_end(copy);
  std::size_t text_length = written >= 0 && written <= LOG_STORE_TEXT_MAX ? static_cast<std::size_t>(written)
                                                                           : strnlen(text, LOG_STORE_TEXT_MAX);
  if (text_length > 0 && text[text_length - 1] == '\n')
    --text_length;  // the text's own line end: the one the line gets
  length = escape_into(line, length, text, text_length);
  line[length++] = '\n';
  line[length] = '\0';

  if (store->ring_mode)
    ring_add(store, line, length);

  if (store->sink->line) {
    if (length > LOG_STORE_LINE_MAX)
      std::memcpy(line + LOG_STORE_LINE_FUNCTION_CUT, kTruncated, kTruncatedLength + 1);
    store->sink->line(store->sink, tagged ? 1 : 0, line);
  } else if (store->fd != -1) {
    if (length > LOG_STORE_LINE_MAX) {
      std::memcpy(line + LOG_STORE_LINE_MAX, kTruncated, kTruncatedLength + 1);
      length = LOG_STORE_LINE_MAX + kTruncatedLength;
    }
    if (store->buffer)
      log_store_buffer_add(store->buffer, line, length);
    else
      write_all(store->fd, line, length);
  }
  sys_lock_release(store->lock);
}

void log_store_flush(log_store* store) {
  if (!store || sys_lock_acquire(store->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED)
    return;
  if (store->buffer)
    log_store_buffer_flush(store->buffer);
  sys_lock_release(store->lock);
}

void log_store_printf(log_store* store, int32_t flags, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_store_vprintf(store, flags, format, arguments);
  va_end(arguments);
}

int log_store_text_callback(void* store, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_store_vprintf(static_cast<log_store*>(store), 0, format, arguments);
  va_end(arguments);
  return 0;
}

void log_store_control_printf(log_store* store, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_store_vprintf(store, LOG_STORE_CONTROL, format, arguments);
  va_end(arguments);
}

void log_store_data_printf(log_store* store, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_store_vprintf(store, LOG_STORE_DATA, format, arguments);
  va_end(arguments);
}
