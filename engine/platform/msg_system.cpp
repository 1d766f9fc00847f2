// The message system: creation, posting, delivery of peer records and the default printer.
#include "engine/platform/msg_system.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_wait.h"

// The local host name comes from the engine's host-information layer. It is referenced weakly so that
// the message layer also links into programs without that layer (this layer's own tests); there the
// default source name is "unknown source".
int32_t net_get_local_host_name(char* buffer) __attribute__((weak));

namespace {

// Per-thread buffers for the texts handed to callbacks, one per nesting depth of posts and deliveries
// on the thread: a callback that posts again gets the next buffer and cannot overwrite the text it is
// still reading. Made on first use at a depth, freed when the thread ends.
class CallbackBuffers {
 public:
  char* enter() {
    if (depth_ == buffers_.size())
      buffers_.emplace_back();
    std::unique_ptr<char[]>& slot = buffers_[depth_];
    if (!slot)
      slot.reset(new (std::nothrow) char[MSG_BUFFER_SIZE]);
    if (!slot)
      return nullptr;
    ++depth_;
    return slot.get();
  }
  void leave() { --depth_; }

 private:
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::size_t depth_ = 0;
};

thread_local CallbackBuffers t_buffers;

bool take(int32_t lock) {
  return sys_lock_acquire(lock, SYS_INFINITE) == SYS_WAIT_OBTAINED;
}

void destroy_raw(msg_raw_context* raw) {
  sys_lock_destroy(raw->lock);
  std::free(raw);
}

void destroy_display(msg_display_context* display) {
  display->catalog = nullptr;
  sys_lock_destroy(display->lock);
  std::free(display);
}

// Frees each context now, or, while one of its callbacks runs, leaves it to that callback.
void release_contexts(msg_system* system) {
  if (msg_raw_context* raw = system->raw) {
    if (take(raw->lock)) {
      if (raw->running == 0) {
        destroy_raw(raw);  // destroyed while held: a thread still waiting for it gets "aborted"
      } else {
        raw->release_pending = 1;
        sys_lock_release(raw->lock);
      }
    }
    system->raw = nullptr;
  }
  if (msg_display_context* display = system->display) {
    if (take(display->lock)) {
      if (display->running == 0) {
        destroy_display(display);
      } else {
        display->release_pending = 1;
        sys_lock_release(display->lock);
      }
    }
    system->display = nullptr;
  }
}

// Start and end of a post or delivery under the system lock. The end frees the system when
// msg_system_free ran inside it; the caller must not touch the system afterwards.
void begin(msg_system* system) {
  ++system->active;
}

void end(msg_system* system) {
  const bool release = --system->active == 0 && system->release_pending;
  if (release) {
    release_contexts(system);
    sys_lock_destroy(system->lock);
    std::free(system);
    return;
  }
  sys_lock_release(system->lock);
}

// Lowers a raw context's running count after a callback (lock held); true when the context was freed,
// lock and all.
bool raw_callback_done(msg_raw_context* raw) {
  --raw->running;
  if (raw->running == 0 && raw->release_pending) {
    destroy_raw(raw);
    return true;
  }
  return false;
}

}  // namespace

msg_system* msg_init(int32_t threshold) {
  auto* system = static_cast<msg_system*>(std::calloc(1, sizeof(msg_system)));
  if (!system || (system->lock = sys_lock_create(0)) == SYS_NONE) {
    std::free(system);
    std::fprintf(stderr, "msg_init: Insufficient memory available for message system initialization\n");
    return nullptr;
  }
  system->stream = stderr;

  auto* raw = static_cast<msg_raw_context*>(std::calloc(1, sizeof(msg_raw_context)));
  if (!raw || (raw->lock = sys_lock_create(0)) == SYS_NONE) {
    std::free(raw);
    std::fprintf(stderr, "msg_init: Failed to initialize the raw message generation context.\n");
    sys_lock_destroy(system->lock);
    std::free(system);
    return nullptr;
  }
  char host[128] = {};
  if (net_get_local_host_name && net_get_local_host_name(host) == 1 && host[0]) {
    std::memcpy(raw->source, host, strnlen(host, MSG_SOURCE_MAX));
  } else {
    std::strcpy(raw->source, "unknown source");
  }
  std::strcpy(raw->information, "unknown source information");
  raw->threshold = threshold;
  system->raw = raw;

  auto* display = static_cast<msg_display_context*>(std::calloc(1, sizeof(msg_display_context)));
  if (!display || (display->lock = sys_lock_create(0)) == SYS_NONE) {
    std::free(display);
    std::fprintf(stderr, "msg_init: Failed to initialize the display message generation context.\n");
    destroy_raw(raw);
    sys_lock_destroy(system->lock);
    std::free(system);
    return nullptr;
  }
  display->raw_text = msg_print_text;
  display->catalog = msg_catalog_entries;
  system->display = display;
  return system;
}

msg_system* msg_system_create(int32_t threshold, void* user, msg_callback callback,
                              msg_text_callback raw_text) {
  msg_system* system = msg_init(threshold);
  if (!system)
    return nullptr;
  if (callback)
    system->raw->callback = callback;
  if (raw_text)
    system->display->raw_text = raw_text;
  system->raw->user = user;
  system->display->user = user;
  system->raw->display = system->display;
  return system;
}

void msg_system_free(msg_system* system) {
  if (!system || !take(system->lock))
    return;
  if (system->active > 0) {
    // Called from inside one of this system's callbacks: the outermost post or delivery frees it.
    system->release_pending = 1;
    sys_lock_release(system->lock);
    return;
  }
  release_contexts(system);
  sys_lock_destroy(system->lock);
  std::free(system);
}

int32_t msg_post_code(msg_raw_context* raw, int32_t code, int32_t severity, const char* source,
                      const char* information, msg_callback callback, void* user, const char* format,
                      va_list arguments) {
  if (!raw || !raw->user || !raw->display || !raw->display->user || !callback)
    return 0;
  if (!take(raw->lock))
    return 0;
  if (severity > raw->threshold) {
    sys_lock_release(raw->lock);
    return 1;
  }
  if (!source || !*source)
    source = raw->source;
  if (!information || !*information)
    information = raw->information;

  std::size_t length = 0;
  if (code == MSG_CODE_RAW_TEXT) {
    const char* text = format ? format : "";
    length = strnlen(text, MSG_RECORD_MAX);
    std::memcpy(raw->record, text, length);
    if (length == 0 || raw->record[length - 1] != '\n')
      raw->record[length++] = '\n';
    raw->record[length] = '\0';
  } else {
    length = static_cast<std::size_t>(
        msg_format_record(raw, code, severity, source, information, format, arguments));
  }

  if (length > 0) {
    char* text = t_buffers.enter();
    if (!text) {
      sys_lock_release(raw->lock);
      return 1;  // no memory for the text: the message is lost, the post is handled
    }
    int32_t size = MSG_RENDER_SIZE;
    const int32_t written = msg_render(raw->display, raw->record, text, &size);
    if (written <= 0 || size < 0)
      text[0] = '\0';
    // The render's size is the full text length plus one; a cut text is only as long as the buffer.
    const int32_t reported = size < 0 ? 0 : (size > MSG_RENDER_SIZE ? MSG_RENDER_SIZE : size);
    ++raw->running;
    sys_lock_release(raw->lock);
    callback(user, code, severity, text, reported);
    t_buffers.leave();
    if (!take(raw->lock) || raw_callback_done(raw))
      return 1;  // the context is gone
  }
  sys_lock_release(raw->lock);
  return 1;
}

int msg_post_callback(void* user, int32_t code, int32_t severity, const char* source, const char* information,
                      const char* format, ...) {
  auto* system = static_cast<msg_system*>(user);
  if (!system || !take(system->lock))
    return 0;
  begin(system);
  system->stream = stdout;
  msg_raw_context* raw = system->raw;
  const bool installed = raw && raw->callback;
  va_list arguments;
  va_start(arguments, format);
  const int32_t result =
      msg_post_code(raw, code, severity, source, information, installed ? raw->callback : msg_stdout_callback,
                    installed ? raw->user : system, format, arguments);
  va_end(arguments);
  system->stream = stderr;
  end(system);
  return result;
}

void msg_deliver_record(msg_system* system, const char* record) {
  if (!system || !record || !take(system->lock))
    return;
  begin(system);
  msg_display_context* display = system->display;
  msg_raw_context* raw = system->raw;
  if (!display || !raw || !take(display->lock)) {
    end(system);
    return;
  }

  const char* text = record;
  std::size_t length = std::strlen(record);
  char* copy = nullptr;
  const int32_t code = msg_get_mid(record);
  const int32_t severity = msg_get_sev(record);
  if (code != 0 && severity >= 0 && display->catalog && msg_parse_fields(record, display) >= 0) {
    if (const msg_catalog_entry* entry = msg_catalog_find(code)) {
      const int32_t expanded = msg_expand_record(display, entry);
      // The callback may post again, which expands into the same context: it reads a copy.
      if (expanded > 0 && (copy = t_buffers.enter()) != nullptr) {
        std::memcpy(copy, display->expansion, static_cast<std::size_t>(expanded) + 1);
        text = copy;
        length = static_cast<std::size_t>(expanded);
      }
    }
  }

  if (take(raw->lock)) {
    msg_callback callback = raw->callback;
    void* callback_user = raw->user;
    bool held = true;
    if (callback) {
      ++raw->running;
      sys_lock_release(raw->lock);
      callback(callback_user, code, severity, text, static_cast<int32_t>(length));
      held = take(raw->lock) && !raw_callback_done(raw);
    }
    if (held)
      sys_lock_release(raw->lock);
  }
  if (copy)
    t_buffers.leave();
  sys_lock_release(display->lock);
  end(system);
}

void msg_stdout_callback(void* user, int32_t code, int32_t severity, const char* text, int32_t length) {
  (void)code;
  auto* system = static_cast<msg_system*>(user);
  if (!system || !text)
    return;
  msg_display_context* display = system->display;
  if (!display || !display->catalog || !display->raw_text)
    return;
  void* stream = system->stream ? static_cast<void*>(system->stream) : display->user;
  if (!take(display->lock))
    return;
  if (severity > MSG_SEV_INFORMATION) {
    sys_lock_release(display->lock);
    return;
  }
  char* copy = nullptr;
  const int32_t record_code = msg_get_mid(text);
  if (record_code != 0 && msg_get_sev(text) >= 0 && msg_parse_fields(text, display) >= 0) {
    if (const msg_catalog_entry* entry = msg_catalog_find(record_code)) {
      const int32_t expanded = msg_expand_record(display, entry);
      if (expanded > 0 && (copy = t_buffers.enter()) != nullptr) {
        std::memcpy(copy, display->expansion, static_cast<std::size_t>(expanded) + 1);
        text = copy;
        length = expanded;
      }
    }
  }
  msg_text_callback print = display->raw_text;
  ++display->running;
  sys_lock_release(display->lock);
  print(stream, text, length);
  if (copy)
    t_buffers.leave();
  if (take(display->lock)) {
    if (--display->running == 0 && display->release_pending) {
      destroy_display(display);
      return;
    }
    sys_lock_release(display->lock);
  }
}

void msg_print_text(void* stream, const char* text, int32_t length) {
  (void)length;
  if (stream && text)
    std::fprintf(static_cast<FILE*>(stream), "%s", text);
}
