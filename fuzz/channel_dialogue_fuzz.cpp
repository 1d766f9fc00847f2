// The channel's initialisation dialogue and line reading as the peer drives them: the first byte
// picks the channel state, the rest is what the server sends (lines of any length and ending, peer
// parameter pieces, process-controller messages and records), read through a memory BIO.
//
// Properties:
// - line reading neither loses nor invents a byte: every piece handed out is NUL-terminated inside the
//   caller's buffer and holds no line end, and once the stream is read the pieces, one after another,
//   are the stream without its line ends (CR, LF and the NUL that ends a line);
// - the dialogue leaves the channel in one of its states, whatever the server sent.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/channel_internal.h"
#include "engine/session/tecl_channel.h"
#include "engine/transports/chssl.h"
#include "fuzz/EngineFuzzSupport.h"
#include "fuzz/FuzzSupport.h"

namespace {

void discard(void*, int32_t, int32_t, const char*, int32_t) {}

struct Setup {
  msg_system* system;
  SSL_CTX* context;
  tecl_callbacks callbacks{};
};

Setup& setup() {
  static Setup s = [] {
    sys_thread_register();
    msg_catalog_init();
    static int user = 0;
    Setup made{};
    made.system = msg_system_create(3, &user, discard, nullptr);
    made.context = chssl_ctx_new(nullptr);
    made.callbacks.event_reporter = {msg_post_callback, made.system};
    made.callbacks.log = {fuzz::quiet_log, nullptr};
    return made;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup& s = setup();
  static const int32_t states[] = {CH_INITIALIZING, CH_LOGGING_ON, CH_AUTHENTICATING, CH_LOGGED_ON};
  const int32_t state = states[data[0] % 4];
  tecl_channel* channel = channel_create("control", "localhost", 1, data[0] / 4 % 3, s.context, nullptr, nullptr,
                                         &s.callbacks);
  if (channel == nullptr) return 0;
  prop_table* parameters = prop_table_create();
  channel->parameters = parameters;
  channel->bio = BIO_new_mem_buf(data + 1, static_cast<int>(size - 1));
  channel->state = state;
  char line[300];
  int32_t error = 0;
  std::string pieces;
  bool drained = false;
  for (int round = 0; round < 4096; ++round) {
    if (channel->line->count == 0 && BIO_ctrl_pending(channel->bio) == 0) {
      drained = true;
      break;
    }
    if (state == CH_LOGGED_ON) {
      const int32_t room = 1 + (round % 7) * 40;
      std::memset(line, 'x', sizeof line);
      const int32_t result = channel_readline(channel, line, room, &error);
      if (result == CH_READ_EOF || result == CH_READ_ERROR) break;
      if (room <= 1) {  // no room for a byte and its NUL: refused, nothing taken
        FUZZ_CHECK(result == CH_READ_TRUNCATED);
        continue;
      }
      FUZZ_CHECK(std::memchr(line, '\0', static_cast<size_t>(room)) != nullptr);
      const size_t length = std::strlen(line);
      FUZZ_CHECK(std::strpbrk(line, "\r\n") == nullptr);
      if (result >= 0) FUZZ_CHECK(length == static_cast<size_t>(result));
      pieces.append(line, length);
    } else {
      channel->incoming_registered = 1;
      channel_init_callback(channel, -1, nullptr, nullptr);
      FUZZ_CHECK(channel->state >= CH_IDLE && channel->state <= CH_SHUTTING_DOWN);
    }
  }
  if (state == CH_LOGGED_ON && drained) {
    std::string stream;
    for (size_t i = 1; i < size; ++i)
      if (data[i] != '\r' && data[i] != '\n' && data[i] != '\0') stream += static_cast<char>(data[i]);
    FUZZ_CHECK(pieces == stream);
  }
  channel->parameters = nullptr;
  channel_close(channel);
  prop_table_free(parameters);
  return 0;
}
