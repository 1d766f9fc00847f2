// The channel initialisation dialogue and the logon: the initialisation handler, channel_logon, the
// ITC parameter block and its lines, the connection details and process-controller messages
// (tecl_channel.h).

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "engine/api/sdk_host_services.h"
#include "engine/api/tecl_host_info.h"
#include "engine/platform/err_code.h"
#include "engine/platform/msg_record.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/str_number.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/channel_internal.h"
#include "engine/transports/base64.h"

namespace {

// Carries the line-based opening dialogue with the peer, from the first line through TLS setup to
// a logged-on channel. Transport events run channel_init_callback, which gathers bytes in
// init_line until a line is complete and passes it to handle_line, where the channel state decides
// what the line may mean. channel_logon starts the second half: it queues the user line and sleeps
// on init_event while the peer's replies drive authentication. channel_itc_append must have built
// the parameter block before authentication sends it. The shared state sits in tecl_channel under
// the channel lock, which channel_logon gives up while it waits.
constexpr char kPcPrefix[] = "zdx_pc: ";
// sizeof counts the terminating NUL, so one is taken off: this prefix gives 8.
constexpr size_t kPcPrefixLength = sizeof kPcPrefix - 1;
constexpr char kItcParam[] = "itc_param ";
constexpr size_t kItcParamLength = sizeof kItcParam - 1;
// This text begins with kItcParam, so a line must be tested against it first.
constexpr char kItcFault[] = "itc_param FAULT ";
constexpr size_t kItcFaultLength = sizeof kItcFault - 1;
constexpr char kConnection[] = "com.tessarin.interactivetransfer.connection";

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Hands a peer's message record to the message system behind the event reporter. A reporter of
// another kind has no system to expand records with; the record is then only traced.
void deliver_record(tecl_channel* channel, const char* record) {
  // user_data may be cast to msg_system only when the reporter function is msg_post_callback; the
  // function pointer is what identifies the type behind it.
  const tecl_callbacks* callbacks = channel->callbacks;
  if (callbacks != nullptr && callbacks->event_reporter.function == msg_post_callback &&
      callbacks->event_reporter.user_data != nullptr) {
    msg_deliver_record(static_cast<msg_system*>(callbacks->event_reporter.user_data), record);
    return;
  }
  channel_log(channel, "A %s channel message record from the peer was not delivered: no message system\n",
              channel->type_name);
}

// Handles the part of a "zdx_pc: " line after the prefix (both the dialogue and channel_parse_pc_message).
void handle_pc_message(tecl_channel* channel, const char* rest) {
  // A negative offset means the text holds no message record; it is then reported as plain text
  // under 60016.
  const int32_t offset = msg_record_offset(rest);
  if (offset < 0) {
    CHANNEL_REPORT(channel, 60016, 0, "host='%s' err='%s'", channel->server, rest);
    return;
  }
  deliver_record(channel, rest + offset);
  // The two numbers are looked for anywhere in the text, and 41027 is reported in addition to the
  // record already delivered.
  if (strstr(rest, "9165") != nullptr || strstr(rest, "9166") != nullptr) CHANNEL_REPORT(channel, 41027, 0, "%s", "");
}

// The name is kConnection followed by the suffix, so each suffix has to bring its own leading dot.
void add_connection_property(tecl_channel* channel, const char* suffix, const char* value) {
  char name[160];
  snprintf(name, sizeof name, "%s%s", kConnection, suffix);
  prop_set(channel->parameters, name, value);
}

// Stores the peer's "name=value\n" pieces; the text behind the last separator is not a piece.
void store_peer_parameters(tecl_channel* channel, const char* pieces) {
  const char* piece = pieces;
  // The separator is the two characters backslash and n, not a newline byte, just as
  // channel_itc_append writes it. With that separator, a=1\nb=2\nrest holds the pieces a=1 and
  // b=2, and rest is dropped.
  for (const char* separator = strstr(piece, "\\n"); separator != nullptr; separator = strstr(piece, "\\n")) {
    // The search is limited to this piece, so an equals sign of a later piece is not taken. The
    // first one splits, which lets a value contain more of them.
    const char* equals = static_cast<const char*>(memchr(piece, '=', static_cast<size_t>(separator - piece)));
    // Pieces without an equals sign or with an empty name are skipped without a trace.
    if (equals != nullptr && equals > piece) {
      const size_t name_length = static_cast<size_t>(equals - piece);
      char* name = strndup(piece, name_length);
      char* value = strndup(equals + 1, static_cast<size_t>(separator - equals - 1));
      if (name != nullptr && value != nullptr) {
        // The peer may set only names under the connection prefix; other names, or a channel
        // without a parameter table, end in the trace below, which shows the name but not the
        // value.
        if (strncmp(name, CHANNEL_CONNECTION_PREFIX, strlen(CHANNEL_CONNECTION_PREFIX)) == 0 &&
            channel->parameters != nullptr) {
          prop_set(channel->parameters, name, value);
        } else {
          channel_log(channel, "Ignored a %s channel parameter from the peer outside the connection names: %s\n",
                      channel->type_name, name);
        }
      }
      free(name);
      free(value);
    }
    piece = separator + 2;
  }
}

// RSA-encrypts the password with the server certificate's key and queues "userdata <Base64>".
int32_t send_userdata(tecl_channel* channel) {
  // Stays 0 unless the line was queued, so each failure on the way ends in the one error branch at
  // the bottom.
  int32_t result = 0;
  // The certificate is an owned reference and is freed below. The key is only borrowed from it, so
  // it must not be freed and may not be used after X509_free.
  X509* certificate = channel->tls.ssl != nullptr ? SSL_get1_peer_certificate(channel->tls.ssl) : nullptr;
  EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
  const size_t password_length = channel->password != nullptr ? strnlen(channel->password, 1024) : 0;
  const int key_size = key != nullptr ? EVP_PKEY_get_size(key) : 0;
  // PKCS#1 padding takes 11 bytes of the key size. A 2048-bit key has 256 bytes, and the strict
  // comparison then accepts passwords of up to 244. Keys above 512 bytes would not fit the buffer,
  // and an empty password fails here too.
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && password_length > 0 && key_size > 11 &&
      key_size <= 512 && password_length < static_cast<size_t>(key_size - 11)) {
    unsigned char encrypted[512];
    size_t encrypted_length = sizeof encrypted;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    if (context != nullptr && EVP_PKEY_encrypt_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(context, encrypted, &encrypted_length,
                         reinterpret_cast<const unsigned char*>(channel->password), password_length) == 1) {
      // The 16 extra bytes cover the 9-character keyword, the newline and the NUL. At most 512
      // encrypted bytes become 684 Base64 characters, well within 1025.
      char line[16 + 1025];
      memcpy(line, "userdata ", 9);
      const int32_t length = base64_encode(encrypted, encrypted_length, line + 9, 1025);
      if (length > 0) {
        line[9 + length] = '\n';
        line[10 + length] = '\0';
        result = channel_enqueue_message(channel, line);
      }
    }
    EVP_PKEY_CTX_free(context);
  }
  X509_free(certificate);
  // One exit for a missing certificate, a key that is not RSA, an unsuitable password length, an
  // encryption error or a refused line: report once and end the phase.
  if (result != 1) {
    channel_log(channel, "Error encrypting the %s channel password\n", channel->type_name);
    CHANNEL_REPORT(channel, 41009, 0, "%s", "");
    channel_abort_init(channel);
  }
  return result;
}

// The parameter lines are queued before the password line, and the queue keeps that order on the
// wire. send_userdata ends the phase itself when it fails, so its result needs no check here.
void authenticate(tecl_channel* channel) {
  channel_set_state(channel, CH_AUTHENTICATING);
  if (channel->parameters != nullptr && channel_send_itc_params(channel) != 1) {
    channel_abort_init(channel);
    return;
  }
  send_userdata(channel);
}

// Steps 2-5 of the initialisation handler for one complete line.
void handle_line(tecl_channel* channel, const char* line) {
  // Such a line ends the initialisation even when it carries a well-formed record.
  if (starts_with(line, kPcPrefix)) {
    handle_pc_message(channel, line + kPcPrefixLength);
    channel_abort_init(channel);
    return;
  }
  // A record is passed on without touching the phase: the dialogue goes on with the next line.
  const int32_t record = msg_record_offset(line);
  if (record >= 0) {
    deliver_record(channel, line + record);
    return;
  }
  char source[128];
  char information[256];
  const char* text = line;
  const char* message_text = nullptr;
  // Matching uses the text behind the source part, while reports of unexpected messages keep the
  // whole line.
  if (msg_parse_source(line, source, information, &message_text) == 1) text = message_text;

  switch (channel->state) {
    case CH_INITIALIZING: {
      const bool udp = channel->transport_kind == TRANSPORT_PROTOCOL_UDP;
      if (strcmp(text, "initiateSSLhandshake") == 0) {
        // Set before channel_start_ssl, so a state of CH_CONNECTED afterwards can only come from a
        // finished handshake.
        channel_set_state(channel, CH_SSL_HANDSHAKE);
        channel_log(channel, "The %s channel initialization, setting up SSL. Channel state: '%s'\n", channel->type_name,
                    channel_state_name(channel->state));
        if (channel_start_ssl(channel) == 1 && channel->state == CH_CONNECTED) {
          channel_log(channel, "The %s channel is successfully initialized.\n", channel->type_name);
          channel_abort_init(channel);
        }
      } else if (udp && strcmp(text, "#data_channel_connected") == 0) {
        // An unsigned channel needs no TLS and is connected at once. Otherwise the state moves
        // only if channel_start_ssl moves it, which is why the check below reads the state and not
        // a result.
        if (channel->encryption_mode != CH_ENCRYPT_UNSIGNED) {
          channel_log(channel,
                      "Setting up SSL for the %s channel: the data channel connected, UDP protocol. Channel state: "
                      "'%s'\n",
                      channel->type_name, channel_state_name(channel->state));
          channel_start_ssl(channel);
        } else {
          channel_set_state(channel, CH_CONNECTED);
        }
        if (channel->state == CH_CONNECTED) {
          // The handler comes off first, so that bytes following this line are left for the
          // session.
          channel_unregister_incoming(channel, "Data channel initialization complete.\n");
          channel->data_channel_connected = 1;
          channel_log(channel, "The %s channel is successfully initialized.\n", channel->type_name);
          channel_abort_init(channel);
        }
      } else {
        channel_unexpected_message(channel, line);
        return;
      }
      channel_log(channel, "The %s channel SSL setup is done. Channel state: '%s'\n", channel->type_name,
                  channel_state_name(channel->state));
      return;
    }
    case CH_LOGGING_ON:
      if (starts_with(text, "user=")) return;
      if (starts_with(text, "version=")) {
        int32_t version = 0;
        // str_to_int32 returns 0 on success; a malformed number leaves agent_protocol as it was.
        // The 8 is the length of the keyword with its equals sign.
        if (str_to_int32(text + 8, &version) == 0) channel->agent_protocol = version;
        return;
      }
      // This line triggers the client's answer. The state changes with it, so a version line
      // arriving later would count as unexpected.
      if (starts_with(text, "domain=")) {
        authenticate(channel);
        return;
      }
      channel_unexpected_message(channel, line);
      return;
    case CH_AUTHENTICATING:
      // Must stay ahead of the itc_param test, which would match this line too and store the fault
      // text as parameters.
      if (starts_with(text, kItcFault)) {
        channel_log(channel, "Fault message for the '%s' channel: %s\n", channel->type_name, text + kItcFaultLength);
        channel_unexpected_message(channel, line);
        CHANNEL_REPORT(channel, 41027, 0, "%s", "");
        return;
      }
      if (starts_with(text, kItcParam)) {
        store_peer_parameters(channel, text + kItcParamLength);
        return;
      }
      if (starts_with(text, "userdata-ok")) {
        // The state is set before the phase is ended because channel_logon, once awake, judges
        // success by the state alone.
        channel_set_state(channel, CH_LOGGED_ON);
        channel_log(channel, "The %s channel is successfully logged into the process controller", channel->type_name);
        channel_abort_init(channel);
        return;
      }
      // The words may stand anywhere in the text. The credentials error is reported first, then
      // the general one, which also ends the phase.
      if (strstr(text, "login rejected") != nullptr) {
        channel_log(channel, "Invalid credentials supplied for the '%s' channel\n", channel->type_name);
        CHANNEL_REPORT(channel, 41027, 0, "%s", "");
        channel_unexpected_message(channel, line);
        return;
      }
      channel_unexpected_message(channel, line);
      return;
    // Lines arriving in other states, such as during the handshake, are dropped.
    default:
      return;
  }
}

// Keeps two sums true: position is text plus held, and held plus room is CHANNEL_LINE_BUFFER_SIZE.
// The incomplete-read branch moves all three together.
void reset_assembly(channel_line_assembly* buffer) {
  buffer->position = buffer->text;
  buffer->room = CHANNEL_LINE_BUFFER_SIZE;
  buffer->held = 0;
  buffer->text[0] = '\0';
}

}  // namespace

// The log and the report both use the trace text, so contents of itc_param and userdata lines
// appear in neither, only their size.
void channel_unexpected_message(tecl_channel* channel, const char* line) {
  char shown[64];
  const char* text = channel_trace_text(line, shown, sizeof shown);
  channel_log(channel, "Unexpected message received during the %s channel initialization: %s\n", channel->type_name,
              text);
  CHANNEL_REPORT(channel, 41011, 0, "msg='%s'", text);
  channel_abort_init(channel);
}

// One event reads one piece and handles at most one line. Lines still buffered after it depend on
// the kick at the end of channel_readline_buffered.
void channel_init_callback(void* user, int32_t, sev_registration*, sev_context*) {
  auto* channel = static_cast<tecl_channel*>(user);
  if (channel_lock(channel) != 1) return;
  if (!channel->incoming_registered) {  // a late event after the phase ended: the bytes wait for the session
    channel_unlock(channel);
    return;
  }
  // Allocated at the first event and kept between events, because a line may arrive in several
  // pieces.
  if (channel->init_line == nullptr) {
    channel->init_line = static_cast<channel_line_assembly*>(malloc(sizeof(channel_line_assembly)));
    if (channel->init_line == nullptr) {
      channel_unlock(channel);
      return;
    }
    reset_assembly(channel->init_line);
  }
  channel_line_assembly* buffer = channel->init_line;
  int32_t error = 0;
  // room leaves out the NUL while the size argument includes it, hence the added one.
  const int32_t result = channel_readline_buffered(channel, buffer->position, buffer->room + 1, &error);
  char shown[64];
  switch (result) {
    case CH_READ_TRUNCATED:
      channel_log(channel, "Received a truncated %s channel initialization message: %s...\n", channel->type_name,
                  channel_trace_text(buffer->text, shown, sizeof shown));
      // Only the start of the line has been dropped. The flag makes the default branch discard the
      // rest up to its line end, which would otherwise pass for a message of its own.
      channel->truncated_line = 1;
      reset_assembly(buffer);
      break;
    case CH_READ_ERROR:
      channel_log(channel, "Error reading from the %s channel: %s\n", channel->type_name, err_text(error));
      if (channel->transport != nullptr) channel->methods->abort_events_wait(channel->transport);
      channel_abort_init(channel);
      break;
    case CH_READ_INCOMPLETE: {
      // The reader ends what it wrote with a NUL, even when it wrote nothing, so strlen gives the
      // bytes just added. If "user" arrives first and "=x" with a line end later, position moves
      // by 4 and the second read completes "user=x" in text.
      const int32_t more = static_cast<int32_t>(strlen(buffer->position));
      if (more == 0) break;
      buffer->position += more;
      buffer->room -= more;
      buffer->held += more;
      channel_log(channel,
                  channel->truncated_line ? "Received %d more bytes of %s a truncated channel initialization message: %s\n"
                                          : "Received %d more bytes of %s a channel initialization message: %s\n",
                  more, channel->type_name, channel_trace_text(buffer->text, shown, sizeof shown));
      break;
    }
    case CH_READ_EOF:
      channel_log(channel, "End of file on the %s channel", channel->type_name);
      if (channel->transport != nullptr) channel->methods->abort_events_wait(channel->transport);
      channel_abort_init(channel);
      break;
    default:
      // This line end belongs to the message whose start was dropped, so the tail is discarded and
      // the next line counts again.
      if (channel->truncated_line) {
        channel_log(channel, "Discarded a %s channel truncated initialization message: %s\n", channel->type_name,
                    channel_trace_text(buffer->text, shown, sizeof shown));
        channel->truncated_line = 0;
      } else if (buffer->text[0] != '\0') {  // an empty line (a CR LF cut between reads) says nothing
        channel_log(channel, "Received a %s channel initialization message: %s\n", channel->type_name,
                    channel_trace_text(buffer->text, shown, sizeof shown));
        handle_line(channel, buffer->text);
      }
      reset_assembly(buffer);
      break;
  }
  channel_unlock(channel);
}

// Handler and user pointer are copied as a pair under the lock, then called without it. A handler
// may therefore take the lock itself, and one replaced in the meantime can still get this last
// call.
void channel_incoming_callback(void* user, int32_t, sev_registration*, sev_context*) {
  auto* channel = static_cast<tecl_channel*>(user);
  channel_log(channel, "Channel: %s channel incoming callback is invoked\n", channel->type_name);
  channel_handler handler = nullptr;
  void* handler_user = nullptr;
  if (channel_lock(channel) == 1) {
    handler = channel->incoming_handler;
    handler_user = channel->incoming_user;
    channel_unlock(channel);
  }
  if (handler != nullptr) handler(handler_user, channel);
  channel_log(channel, "Channel: %s channel incoming callback is complete\n", channel->type_name);
}

// Needs a channel in CH_CONNECTED and returns 1 only when it reached CH_LOGGED_ON. It blocks the
// caller, and a timeout below 1 waits without limit.
int32_t channel_logon(tecl_channel* channel, const char* user, const char* password, int32_t timeout_ms) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  channel_log(channel, "Logging on to the %s channel in state '%s'\n", channel->type_name,
              channel_state_name(channel->state));
  if (channel->state != CH_CONNECTED) {
    channel_log(channel, "Attempting to logon to the %s channel but it is currently in state '%s'\n",
                channel->type_name, channel_state_name(channel->state));
    channel_report_type_server(channel, 41022, 0);
    channel_unlock(channel);
    return 0;
  }
  if (user != nullptr && strpbrk(user, "\"\r\n") != nullptr) {  // would end or add a protocol line
    channel_log(channel, "Invalid user name for the %s channel logon\n", channel->type_name);
    CHANNEL_REPORT(channel, 41109, 0, "%s", "");
    channel_unlock(channel);
    return 0;
  }
  free(channel->user);
  // The old password is wiped before its memory goes back; unlike a plain memset, this call is not
  // optimised away.
  if (channel->password != nullptr) OPENSSL_cleanse(channel->password, strlen(channel->password));
  free(channel->password);
  channel->user = strdup(user != nullptr ? user : "");
  channel->password = strdup(password != nullptr ? password : "");
  channel_set_state(channel, CH_LOGGING_ON);
  // Reset before the handler is registered and the line queued. Later, it could wipe out the
  // signal of a quick reply; left out, a signal from the earlier phase would end the wait at once.
  sys_event_reset(channel->init_event);
  channel_register_incoming(channel);
  char line[512];
  snprintf(line, sizeof line, "user \"%s\" version=%d\n", channel->user != nullptr ? channel->user : "",
           CHANNEL_PROTOCOL_VERSION);
  // channel_enqueue_message takes the channel lock again, so the lock has to allow a second entry
  // by its holder.
  channel_enqueue_message(channel, line);
  // Raised before the lock is released and lowered after it is taken back, so the count covers the
  // whole wait.
  ++channel->waiters;
  // The callback needs the lock to handle the replies; waiting with it held would block the logon
  // itself.
  channel_unlock(channel);
  const int32_t wait =
      sys_event_wait(channel->init_event, timeout_ms >= 1 ? static_cast<uint32_t>(timeout_ms) : SYS_INFINITE);
  channel_lock(channel);
  int32_t result = 0;
  // After a timeout the handler is removed, so late replies no longer move this logon.
  if (wait == SYS_WAIT_TIMEOUT) channel_unregister_incoming(channel, "The channel logon timed out");
  else if (wait == SYS_WAIT_OBTAINED && channel->state == CH_LOGGED_ON) result = 1;
  --channel->waiters;
  channel_unlock(channel);
  return result;
}

// Returns 1 for any line with the prefix, even if it held no record. Unlike handle_line, it leaves
// a running initialisation alone.
int32_t channel_parse_pc_message(tecl_channel* channel, const char* line) {
  if (channel == nullptr || line == nullptr || !starts_with(line, kPcPrefix)) return 0;
  if (channel_lock(channel) != 1) return 0;
  handle_pc_message(channel, line + kPcPrefixLength);
  channel_unlock(channel);
  return 1;
}

void channel_get_connection_info(tecl_channel* channel) {
  channel_log(channel, "%s channel retrieving connection information\n", channel->type_name);
  // Starts zeroed, so a field the lookup does not fill stays empty and its property is not set.
  tecl_host_info host{};
  host.options = TECL_HOST_OPT_SKIP_IP_LOOKUP;
  Plx::fillHostNetworkInfo(&host);
  if (host.mac_address[0] != '\0') add_connection_property(channel, ".interface.mac_address", host.mac_address);
  if (host.adapter_name[0] != '\0') add_connection_property(channel, ".inteface.name", host.adapter_name);
  if (host.host_name[0] != '\0') {
    add_connection_property(channel, ".itc_host", host.host_name);
    add_connection_property(channel, ".interface.inet_host_name", host.host_name);
  }
  if (host.address[0] != '\0') {
    add_connection_property(channel, ".interface.itc_ip", host.address);
    add_connection_property(channel, ".interface.inet_address", host.address);
  }
  add_connection_property(channel, ".session_id", "");
  char port[16];
  snprintf(port, sizeof port, "%u", channel->port);
  add_connection_property(channel, ".port", port);
  add_connection_property(channel, ".agent", channel->server);
  // These names do not start with kConnection, so they bypass add_connection_property.
  if (host.processor_architecture[0] != '\0') prop_set(channel->parameters, "os.arch", host.processor_architecture);
  if (host.os_name[0] != '\0') prop_set(channel->parameters, "os.name", host.os_name);
  if (host.os_version[0] != '\0') prop_set(channel->parameters, "os.version", host.os_version);
}

// Returns 0 also for a secret line it left out; only a memory failure gives -1.
int32_t channel_itc_append(tecl_channel* channel, const char* line) {
  // Secret values never enter the block: the password goes RSA-encrypted in "userdata" only.
  const char* equals = strchr(line, '=');
  if (equals != nullptr) {
    char* name = strndup(line, static_cast<size_t>(equals - line));
    // If the name cannot be copied it cannot be checked, so the line is treated as secret and left
    // out.
    const bool secret = name == nullptr || prop_is_secret(name);
    free(name);
    if (secret) return 0;
  }
  char* escaped = nullptr;
  // The block travels inside newline-ended lines, so raw line breaks must be escaped. A positive
  // count selects the escaped copy, 0 the line itself, and a negative one is handled as a failure.
  const int32_t breaks = str_escape_newlines(line, INT64_MAX, &escaped);
  const char* text = breaks > 0 ? escaped : line;
  const int32_t length = static_cast<int32_t>(strlen(text));
  // The 3 covers the two separator characters and the NUL. With no block yet, a 10-character line
  // grows the capacity from 0 to 1034.
  if (breaks < 0 || channel->itc_length + length + 3 > channel->itc_capacity) {
    const int32_t capacity = channel->itc_capacity + length + 1024;
    char* grown = breaks < 0 ? nullptr : static_cast<char*>(realloc(channel->itc_block, static_cast<size_t>(capacity)));
    if (grown == nullptr) {
      free(escaped);
      // A failed realloc leaves the old block allocated, so it is freed here. With both counters
      // at 0, a later append starts a new block.
      free(channel->itc_block);
      channel->itc_block = nullptr;
      channel->itc_length = channel->itc_capacity = 0;
      channel_log(channel, "Insufficient memory available to build the %s channel ITC parameter block\n",
                  channel->type_name);
      CHANNEL_REPORT(channel, 41016, 0, "server='%s'", channel->server);
      return -1;
    }
    channel->itc_block = grown;
    channel->itc_capacity = capacity;
  }
  memcpy(channel->itc_block + channel->itc_length, text, static_cast<size_t>(length));
  channel->itc_length += length;
  channel->itc_block[channel->itc_length++] = '\\';
  channel->itc_block[channel->itc_length++] = 'n';
  // The NUL is not counted in itc_length, so the next append overwrites it. A line a=1 raises the
  // length by 5.
  channel->itc_block[channel->itc_length] = '\0';
  free(escaped);
  return 0;
}

// Cuts the block purely by length into lines of at most CHANNEL_ITC_PIECE bytes, so a cut can fall
// inside a pair. A block one byte longer than two pieces gives three lines; an empty one sends
// nothing and still returns 1.
int32_t channel_send_itc_params(tecl_channel* channel) {
  char line[kItcParamLength + CHANNEL_ITC_PIECE + 2];
  memcpy(line, kItcParam, kItcParamLength);
  for (channel->itc_offset = 0; channel->itc_offset < channel->itc_length;) {
    int32_t piece = channel->itc_length - channel->itc_offset;
    if (piece > CHANNEL_ITC_PIECE) piece = CHANNEL_ITC_PIECE;
    memcpy(line + kItcParamLength, channel->itc_block + channel->itc_offset, static_cast<size_t>(piece));
    line[kItcParamLength + piece] = '\n';
    line[kItcParamLength + piece + 1] = '\0';
    // Pieces already queued stay queued, and itc_offset is left at the first one that was refused.
    if (channel_enqueue_message(channel, line) != 1) return 0;
    channel->itc_offset += piece;
  }
  return 1;
}
