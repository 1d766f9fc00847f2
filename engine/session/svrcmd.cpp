// Server-command connections: connect, the request, the TLS switch, the hostinfo answer, the time-out
// thread and the close.

#include "engine/session/svrcmd.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/session/json_tree.h"
#include "engine/session/json_value.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/tcp_transport.h"
#include "engine/transports/transport_methods.h"

namespace {

// svrcmd_connect stores this before the exchange starts, so a time-out, which sets no result of
// its own, ends with it.
constexpr int32_t kFailed = 63;
constexpr int32_t kCommunication = 38;
constexpr int32_t kHandshake = 15;
// Compared with err_number(error) after a negative read. It means that no data is ready yet, so
// take_input goes on waiting for the next incoming event.
constexpr int32_t kWouldBlock = 10035;
// The line feed is part of the match, so the TLS switch starts only when the whole line is in the
// receive buffer.
constexpr char kHandshakeLine[] = "initiateSSLhandshake\n";
constexpr char kHostinfoCommand[] = "{ \"command\" : \"hostinfo\" }\n";
constexpr char kRootKey[] = "hostinfo";

// Atomic because one value serves all blocks while each lock guards a single block: a store may
// meet a load in a connecting thread or a time-out thread.
std::atomic<int32_t> g_answer_timeout_ms{SVRCMD_ANSWER_TIMEOUT_MS};

// The attribute makes the compiler check the arguments against the format. block->log must be set
// before the first call; svrcmd_create can fail earlier than that, so it calls the log function
// directly.
void trace(const svr_connect_info* block, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(const svr_connect_info* block, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  tecl_vlog(block->log, format, arguments);
  va_end(arguments);
}

void lock(svr_connect_info* block) {
  trace(block, "Waiting for the server command lock\n");
  if (sys_lock_acquire(block->lock, SYS_INFINITE) == SYS_WAIT_OBTAINED)
    trace(block, "Obtained for the server command lock\n");
  else
    trace(block, "The wait for the server command lock was aborted\n");
}

void unlock(svr_connect_info* block) {
  trace(block, "Releasing the server command lock\n");
  sys_lock_release(block->lock);
}

int64_t now_us() {
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

// Ends the event wait once (lock held).
void stop_waiting(svr_connect_info* block) {
  // Clearing the flag under the lock lets the first of incoming, the time-out thread and
  // svrcmd_close win. Later callers return here, so an exchange aborts the wait at most once.
  if (!block->waiting) return;
  block->waiting = 0;
  if (block->transport != nullptr) block->methods->abort_events_wait(block->transport);
}

int32_t read_some(svr_connect_info* block, char* buffer, int32_t length, int32_t* error) {
  // The deadline of the exchange goes only to the TLS read; the plain read has no such argument.
  if (block->tls_active) return chssl_read(&block->verify, &block->tls, buffer, length, block->bio, error, block->deadline_us);
  return chssl_bio_read(&block->verify, &block->tls, buffer, length, block->bio, error);
}

// A short write counts as a failure, and the rest of the text is not sent later. strlen leaves out
// the terminator, so the peer receives text that ends with its line feed.
int32_t write_all(svr_connect_info* block, const char* text, int32_t* error) {
  const auto length = static_cast<int32_t>(strlen(text));
  const int32_t written = block->tls_active
                              ? chssl_write(&block->verify, &block->tls, text, length, block->bio, error, block->deadline_us)
                              : chssl_bio_write(&block->verify, &block->tls, text, length, block->bio, error);
  return written == length ? 1 : 0;
}

// The TLS switch the server asked for, and the hostinfo request over it. Lock held.
bool start_tls(svr_connect_info* block) {
  trace(block, "The %s is initiating handshake with %s", block->channel_name, block->host);
  int32_t error = 0;
  // The two calls signal success differently: chssl_new with 0, chssl_handshake with 1. If the
  // first fails, the second is skipped. An SSL handle left by a failed handshake stays in the
  // block until svrcmd_close frees it.
  if (chssl_new(block->tls_context, block->bio, &block->tls.ssl, &block->verify, block->encryption_mode, block->channel_name) != 0 ||
      chssl_handshake(&block->verify, &block->tls, block->deadline_us, block->bio, &error) != 1) {
    trace(block, "The %s failed to initiate handshake with %s", block->channel_name, block->host);
    block->result = kHandshake;
    return false;
  }
  // Set only after a completed handshake. From here read_some and write_all use TLS, so the
  // request below is encrypted, and svrcmd_close knows there is a session to shut down.
  block->tls_active = 1;
  if (write_all(block, kHostinfoCommand, &error) != 1) {
    trace(block, "The %s failed to send GET_HOSTNAME_CMD to %s. Error code: %d", block->channel_name, block->host,
          err_number(error));
    block->result = kCommunication;
    return false;
  }
  // The handshake line is dropped so that the JSON answer starts at offset 0 of the buffer.
  block->receive[0] = '\0';
  block->received = 0;
  return true;
}

void read_answer(svr_connect_info* block) {
  char* host = nullptr;
  // The whole buffer is parsed, not just the last read, because the answer may have arrived in
  // pieces.
  block->result = svrcmd_parse_answer(block->receive, strlen(block->receive), block->log, &host);
  if (host != nullptr) {
    free(block->host_name);
    block->host_name = host;
  }
}

// One read of the connection; false once the exchange is over (answer, error or refusal). Lock held.
bool take_input(svr_connect_info* block) {
  // New bytes go behind those kept from earlier reads, with one byte reserved for the terminator.
  // With 100 bytes kept, at most 1024 - 1 - 100 = 923 are read.
  char* at = block->receive + block->received;
  int32_t error = 0;
  const int32_t count = read_some(block, at, SVRCMD_RECEIVE_SIZE - 1 - block->received, &error);
  if (count <= 0) {
    // Only a negative count with this error number means waiting. A count of 0 falls through to
    // the communication error, as other negative counts do.
    if (count < 0 && err_number(error) == kWouldBlock) {
      trace(block, "The %s is expecting more data from %s", block->channel_name, block->host);
      return true;
    }
    trace(block, "The %s failed to read from %s, Got error code: %i", block->channel_name, block->host, err_number(error));
    block->result = kCommunication;
    return false;
  }
  at[count] = '\0';
  trace(block, "The %s received and appended '%s' from %s", block->channel_name, block->receive, block->host);
  if (!block->tls_active) {
    // The line may come in parts: "initiateSSL" matches as a prefix below and leaves received at
    // 11, then "handshake" and the line feed are added at offset 11 and the buffer equals the line
    // here. Text behind the line feed makes both comparisons fail, and the buffer is discarded.
    if (strcmp(block->receive, kHandshakeLine) == 0) return start_tls(block);
    if (strncmp(block->receive, kHandshakeLine, strlen(block->receive)) == 0) {
      block->received += count;  // the start of the line: wait for the rest
      return true;
    }
    // Before TLS nothing but the switch counts: an answer here could come from anyone on the path.
    trace(block, "The %s ignored plain text from %s; the answer is taken only over TLS", block->channel_name, block->host);
    block->receive[0] = '\0';
    block->received = 0;
    return true;
  }
  // Searching the new bytes is enough, because a line feed in the earlier ones would already have
  // ended the exchange.
  if (strchr(at, '\n') == nullptr) {
    trace(block, "JSON message does not contain '\\n' for %s. Expecting more data in message", kRootKey);
    block->received += count;
    // With 1023 bytes kept, the next read would have a length of 0, so an answer that has no line
    // feed by then ends the exchange with 63.
    if (block->received + 1 < SVRCMD_RECEIVE_SIZE) return true;
    trace(block, "The %s is expecting more data from %s but the receive buffer is full", block->channel_name, block->host);
    block->result = kFailed;
    return false;
  }
  read_answer(block);
  return false;
}

void incoming(void* user, int32_t, sev_registration*, sev_context*) {
  auto* block = static_cast<svr_connect_info*>(user);
  lock(block);
  // An event that comes after the exchange has ended finds waiting at 0 and reads nothing.
  if (block->waiting && !take_input(block)) stop_waiting(block);
  unlock(block);
}

int32_t timeout_thread(void* user) {
  auto* block = static_cast<svr_connect_info*>(user);
  // Returns after the time-out, or earlier when svrcmd_connect wakes the thread. The test of
  // waiting under the lock then decides whether there is still a wait to end.
  sys_thread_wait_wake(static_cast<uint32_t>(g_answer_timeout_ms.load()));
  lock(block);
  if (block->waiting) {
    trace(block, "Timeout occurred waiting for response from %s channel (%s)\n", block->channel_name, block->host);
    stop_waiting(block);
  }
  unlock(block);
  trace(block, "The timeout thread for %s channel exits\n", block->channel_name);
  return 0;
}

// text must not point into old, which is freed before the copy is made. A null result means that
// the copy failed, and svrcmd_connect tests for it.
char* replace_text(char* old, const char* text) {
  free(old);
  return strdup(text);
}

}  // namespace

int32_t svrcmd_parse_answer(const char* text, size_t length, const tecl_callbacks* log, char** host_name) {
  *host_name = nullptr;
  json_value* root = nullptr;
  if (json_parse_text(&root, text, length, nullptr, nullptr) != JSON_TREE_OK || !json_is_object(root)) {
    json_value_release(root);
    return kFailed;
  }
  int32_t result = kFailed;
  json_member_table* members = json_get_members(root);
  json_members_iter iterator{};
  if (members == nullptr) {
    tecl_log(log, "Failed to extract root JSON object, error: %d", 0);
  } else if (json_members_iter_begin(members, &iterator) != 0) {
    tecl_log(log, "Unable to iterate the JSON properties, error: %d", 0);
  } else {
    // Unsuitable members are passed over. For { "x" : 1, "hostinfo" : { "hostname" : "srv1" } }
    // the member x is logged and skipped, and the next one yields "srv1" with result 0.
    for (json_member* member = json_members_iter_next(&iterator); member != nullptr; member = json_members_iter_next(&iterator)) {
      const char* key = json_string_text(json_member_key(member));
      if (strcmp(key, kRootKey) != 0) {
        tecl_log(log, "Invalid root key: %.200s", key);
        continue;
      }
      json_member_table* inner = json_get_members(member->value);
      if (!json_is_object(member->value) || inner == nullptr) {
        tecl_log(log, "Invalid format for %s", kRootKey);
        continue;
      }
      // Only the object's first member is looked at.
      json_members_iter first_iterator{};
      json_member* first = json_members_iter_begin(inner, &first_iterator) == 0 ? json_members_iter_next(&first_iterator) : nullptr;
      if (first == nullptr || strcmp(json_string_text(json_member_key(first)), "hostname") != 0) continue;
      // The first "hostname" found ends the search: without a string value, or when the copy
      // fails, the loop is still left and the result stays 63.
      const char* name = json_get_string(first->value);
      if (name != nullptr) {
        *host_name = strdup(name);
        if (*host_name != nullptr) result = 0;
      }
      break;
    }
  }
  json_value_release(root);
  return result;
}

void svrcmd_set_answer_timeout_ms(int32_t timeout_ms) {
  g_answer_timeout_ms.store(timeout_ms > 0 ? timeout_ms : SVRCMD_ANSWER_TIMEOUT_MS);
}

svr_connect_info* svrcmd_create(ssl_ctx_st* tls_context, const tecl_callbacks* log, prop_table* properties,
                                tecl_log_function trace_function, log_store* trace_context) {
  // The zeroed memory matters: host, target_host and host_name start as null, so the first
  // svrcmd_connect can free them, and svrcmd_close can tell which handles exist.
  auto* block = static_cast<svr_connect_info*>(calloc(1, sizeof(svr_connect_info)));
  if (block != nullptr) {
    block->channel_name = strdup("server command");
    block->lock = sys_lock_create(0);
  }
  if (block == nullptr || block->channel_name == nullptr || block->lock == SYS_NONE) {
    if (log != nullptr && log->log.function != nullptr)
      log->log.function(log->log.user_data, "Insufficient memory for a new svr_connect_info block\n");
    // The name and the lock are made independently, so either may exist without the other and each
    // is undone separately.
    if (block != nullptr) {
      if (block->lock != SYS_NONE) sys_lock_destroy(block->lock);
      free(block->channel_name);
      free(block);
    }
    return nullptr;
  }
  block->log = log;
  block->tls_context = tls_context;
  block->trace_function = trace_function;
  block->trace_context = trace_context;
  block->methods = tcp_transport_methods();
  block->timeout_thread = SYS_NONE;
  const char* ssl_trace = prop_get(properties, "com.tessarin.interactivetransfer.engine.ssltrace");
  block->trace = ssl_trace != nullptr && strcasecmp(ssl_trace, "on") == 0 ? 1 : 0;
  block->tls.trace = block->trace;
  return block;
}

// Resets the block, connects, sends the request and runs the event wait on the calling thread.
// Each path after the argument check ends in svrcmd_close, while host_name stays in the block for
// svrcmd_get_host_name.
int32_t svrcmd_connect(svr_connect_info* block, const char* target_host, int32_t port, const char* connect_address) {
  if (block == nullptr || target_host == nullptr || connect_address == nullptr) return kFailed;
  lock(block);
  block->result = kFailed;
  free(block->host_name);
  block->host_name = nullptr;
  block->host = replace_text(block->host, connect_address);
  block->target_host = replace_text(block->target_host, target_host);
  block->port = port;
  block->tls_active = 0;
  block->received = 0;
  block->receive[0] = '\0';
  block->root_depth = -1;
  block->identity_verified = 0;
  // Built after target_host has been replaced, so that it carries the new name. It points at
  // fields inside the block, so the block must not be moved or copied.
  block->verify = chssl_verify_ctx{&block->root_depth, block->channel_name, block->target_host, &block->identity_verified, 1, block->log};
  unlock(block);
  if (block->host == nullptr || block->target_host == nullptr) {
    svrcmd_close(block);
    return kFailed;
  }

  trace(block, "Creating %s TCP transport channel for connection to '%s:%d'\n", block->channel_name, connect_address, port);
  block->transport = block->methods->create(connect_address, port, nullptr, 0, block->trace_function, block->trace_context, block->log);
  if (block->transport == nullptr) {
    trace(block, "Failed to create %s TCP transport channel object.\n", block->channel_name);
    trace(block, "Failed to create %s channel for connection to '%s:%d'\n", block->channel_name, connect_address, port);
    svrcmd_close(block);
    return kFailed;
  }
  trace(block, "Successfully created %s TCP transport channel object.\n", block->channel_name);
  trace(block, "Connecting to '%s' using %s channel\n", connect_address, block->channel_name);
  sockaddr_storage local{};
  const bool connected = block->methods->connect(block->transport, reinterpret_cast<sockaddr*>(&local), SVRCMD_CONNECT_TIMEOUT_MS) == 1;
  trace(block, "%s to '%s' using %s channel\n", connected ? "Successfully connected" : "Failed to connect", connect_address,
        block->channel_name);
  bool sent = false;
  if (!connected) {
    trace(block, "Failed to establish %s channel connection to '%s:%d'\n", block->channel_name, connect_address, port);
  } else if ((block->bio = block->methods->get_bio(block->transport)) == nullptr) {
    trace(block, "Unable to get BIO wrapper for connected %s channel.\n", block->channel_name);
    trace(block, "Could not set transport BIO for %s channel connected to '%s:%d'\n", block->channel_name, connect_address, port);
  } else {
    // Registering, sending and setting waiting share one hold of the lock, so neither the callback
    // nor the time-out thread can act on a half-prepared exchange.
    lock(block);
    if (!block->incoming_registered) {
      trace(block, "Enabling %s callback\n", block->channel_name);
      block->incoming_registered = block->methods->register_incoming_callback(block->transport, incoming, block) == 1;
    }
    // The precision of 255 bounds the longer form: 8 + 255 + 5 + 4 characters and the line feed
    // make 273, which fits with the terminator.
    char request[300];
    if (strcmp(target_host, connect_address) == 0)
      snprintf(request, sizeof request, "serverconnect\n");
    else
      snprintf(request, sizeof request, "connect %.255s itc %s\n", target_host, "high");
    // The time-out is in milliseconds and the clock in microseconds: the default 60000 becomes
    // 60,000,000. The cast widens before the multiplication, which could overflow 32 bits.
    block->deadline_us = now_us() + static_cast<int64_t>(g_answer_timeout_ms.load()) * 1000;
    int32_t error = 0;
    sent = write_all(block, request, &error) == 1;
    if (!sent) {
      trace(block, "Failed to send message on connected %s channel -- error code: %d\n", block->channel_name, err_number(error));
    } else {
      // Set before the thread is created, so that even a very short time-out finds a wait to end.
      block->waiting = 1;
      block->timeout_thread = sys_thread_create(timeout_thread, block);
      if (block->timeout_thread == SYS_NONE) trace(block, "Warning: Unable to start timeout thread for %s channel\n", block->channel_name);
    }
    unlock(block);
  }
  if (sent) {
    // Runs without the lock, because incoming and the time-out thread must take it to end this
    // wait.
    block->methods->wait_for_events(block->transport);
    lock(block);
    const int32_t thread = block->timeout_thread;
    block->timeout_thread = SYS_NONE;
    unlock(block);
    if (thread != SYS_NONE) {
      // Cuts the thread's sleep short; otherwise the join after a quick answer would last for the
      // rest of the time-out.
      sys_thread_wake(thread);
      // The thread uses the block: it is always joined before the block is closed or freed.
      sys_thread_join(thread, nullptr, SYS_INFINITE);
    }
  }
  lock(block);
  // A received name decides for 0, and a stored 0 without a name becomes 63, so a result of 0
  // guarantees that host_name is set.
  const int32_t result = block->host_name != nullptr ? 0 : block->result == 0 ? kFailed : block->result;
  block->result = result;
  unlock(block);
  svrcmd_close(block);
  return result;
}

void svrcmd_get_host_name(svr_connect_info* block, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return;
  out[0] = '\0';
  if (block == nullptr) return;
  lock(block);
  if (block->host_name != nullptr) strncpy(out, block->host_name, static_cast<size_t>(size));
  unlock(block);
}

void svrcmd_close(svr_connect_info* block) {
  if (block == nullptr) return;
  lock(block);
  // Comes before the transport is ended below, since aborting the wait needs the transport.
  stop_waiting(block);
  if (block->incoming_registered && block->transport != nullptr) {
    trace(block, "Disabling %s callback\n", block->channel_name);
    if (block->methods->unregister_incoming_callback(block->transport) == 1) block->incoming_registered = 0;
  }
  block->incoming_registered = 0;
  if (block->tls.ssl != nullptr) {
    if (block->trace) trace(block, "Shutting down the %s SSL connection to '%s'\n", block->channel_name, block->host);
    if (block->tls_active) {
      // SSL_shutdown has to send its closing alert through this BIO, so blocking mode is set
      // first. After a failed handshake tls_active is 0 and this step is skipped.
      bio_transport_set_blocking(block->bio, 1);
      SSL_shutdown(block->tls.ssl);
      block->tls_active = 0;
    }
    SSL_free(block->tls.ssl);
    block->tls.ssl = nullptr;
  }
  block->tls.handshake_started = 0;
  block->tls.established = 0;
  if (block->bio != nullptr) BIO_free(block->bio);  // the TLS handle kept a reference of its own
  block->bio = nullptr;
  // The transport goes last, after the SSL handle and the BIO that work on top of it.
  if (block->transport != nullptr) block->methods->term(block->transport);
  block->transport = nullptr;
  free(block->host);
  block->host = nullptr;
  unlock(block);
}

void svrcmd_free(svr_connect_info* block) {
  if (block == nullptr) return;
  // The close still traces with channel_name, so it must come before the frees. It also frees
  // host, which is why host is not freed below.
  svrcmd_close(block);
  lock(block);
  free(block->channel_name);
  block->channel_name = nullptr;
  free(block->target_host);
  free(block->host_name);
  unlock(block);
  sys_lock_destroy(block->lock);
  free(block);
}
