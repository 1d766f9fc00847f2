// Channel records, their lifecycle, connect, TLS start and renegotiation, the event wait thread and
// the callback registrations (tecl_channel.h).

#include <openssl/ssl.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "engine/platform/err_code.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/str_number.h"
#include <strings.h>
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/session/channel_internal.h"
#include "engine/session/data_element.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/http_transport.h"
#include "engine/transports/tcp_transport.h"
#include "engine/transports/udp_transport.h"

namespace {

// Returns a malloc'ed copy that the caller frees. Null text is copied as an empty string, so a
// null result means that the allocation failed, which is how channel_create reads it.
char* copy_text(const char* text) {
  if (text == nullptr) text = "";
  const size_t length = strlen(text);
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// Wipes the text before it is freed. OPENSSL_cleanse is used because a plain memset just before
// free may be dropped by the optimiser. The wipe stops at the terminator.
void free_secret(char* text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, strlen(text));
  free(text);
}

// Supplies the last word of the "connect" line that channel_connect sends. The unsigned mode is
// "off" rather than "none", and a mode other than the two named gives "high".
const char* itc_word(int32_t mode) {
  switch (mode) {
    case CH_ENCRYPT_NONE: return "none";
    case CH_ENCRYPT_UNSIGNED: return "off";
    default: return "high";
  }
}

// The method table of a transport kind. The UDP and HTTP tables join here with their transports.
const transport_methods* methods_of(int32_t kind) {
  // An unknown kind gives null, which channel_connect reports and refuses before it creates a
  // transport.
  switch (kind) {
    case TRANSPORT_PROTOCOL_TCP: return tcp_transport_methods();
    case TRANSPORT_PROTOCOL_UDP: return udp_transport_methods();
    case TRANSPORT_PROTOCOL_HTTP: return http_transport_methods();
    default: return nullptr;
  }
}

// A missing property counts as off, and so does a text other than "on" in upper or lower case,
// "true" and "1" included.
bool is_on(prop_table* table, const char* name) {
  const char* value = prop_get(table, name);
  return value != nullptr && strcasecmp(value, "on") == 0;
}

// Compares without regard to case: "FINER" is lowered to "finer" and gives 2. Missing or unknown
// text gives 0. Cutting the value to 31 characters cannot create a false match, because the
// longest accepted word has six.
int32_t trace_level_of(const char* value) {
  if (value == nullptr) return 0;
  char lowered[32];
  snprintf(lowered, sizeof lowered, "%s", value);
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char
  // for bytes above 127.
  for (char* c = lowered; *c != '\0'; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  if (strcmp(lowered, "fine") == 0) return 1;
  if (strcmp(lowered, "finer") == 0) return 2;
  if (strcmp(lowered, "finest") == 0) return 3;
  return 0;
}

// Gives 0 for a missing property and for text that does not parse, so callers cannot tell either
// from a real 0. The value is set back to 0 on failure in case the parser has already stored
// something.
uint32_t unsigned_property(prop_table* table, const char* name) {
  uint32_t value = 0;
  const char* text = prop_get(table, name);
  if (text != nullptr && str_to_uint32(text, &value) != 0) value = 0;
  return value;
}

// The port is stored in network byte order, so it is converted for the log line. An address of
// another family gives 0.
int32_t local_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Handshake deadlines run on the TLS layer's clock (monotonic), never on the pacing clock.
int64_t deadline_after_us(int64_t microseconds) {
  // The result is a point in time, not a duration. Callers store 0 for "no deadline" instead of
  // calling this with a zero or negative time.
  int64_t now = 0;
  time_monotonic_us(&now);
  return now + microseconds;
}

// Runs from channel_connect until the transport's event loop returns, and holds no channel lock
// during the loop. The state tells a planned end from a failure: channel_close sets
// CH_SHUTTING_DOWN before it aborts the wait, so a different state here means the loop ended by
// itself.
int32_t event_wait_thread(void* user) {
  auto* channel = static_cast<tecl_channel*>(user);
  channel_log(channel, "The %s channel event wait thread starts\n", channel->type_name);
  channel->methods->wait_for_events(channel->transport);
  channel_handler handler = nullptr;
  void* handler_user = nullptr;
  if (channel_lock(channel) == 1) {
    if (channel->state != CH_SHUTTING_DOWN) {
      channel_log(channel, "Unexpected failure of the %s channel transport wait for events loop\n", channel->type_name);
      CHANNEL_REPORT(channel, 41021, 0, "type='%s'", channel->type_name);
      // Handler and user are copied together under the lock, so a concurrent
      // channel_set_failure_callback cannot produce a mixed pair. The call itself comes after the
      // unlock, so foreign code does not run while this thread holds the lock.
      handler = channel->failure_handler;
      handler_user = channel->failure_user;
    }
    channel_unlock(channel);
  }
  if (handler != nullptr) handler(handler_user, channel);
  channel_log(channel, "The %s channel event wait thread terminates\n", channel->type_name);
  return 0;
}

// Releases the lock (every recursion level the caller holds is one level here), waits for the init
// event and takes the lock again.
int32_t wait_init(tecl_channel* channel, int32_t timeout_ms) {
  // channel_connect holds the lock up to this point. Without the release, another thread could not
  // take the lock to bring the initialization forward, and the event would not come.
  channel_unlock(channel);
  // A time-out below 1 ms means waiting without limit, matching the deadline of 0 that
  // channel_connect stores in that case.
  const int32_t result =
      sys_event_wait(channel->init_event, timeout_ms >= 1 ? static_cast<uint32_t>(timeout_ms) : SYS_INFINITE);
  channel_lock(channel);
  return result;
}

}  // namespace

// Takes no lock and reads just the callbacks field, so it also works with the partly filled probe
// record in channel_create.
void channel_log(const tecl_channel* channel, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  tecl_vlog(channel->callbacks, format, arguments);
  va_end(arguments);
}

void channel_report_type_server(const tecl_channel* channel, int32_t code, int32_t level) {
  CHANNEL_REPORT(channel, code, level, "type='%s' server='%s'", channel->type_name, channel->server);
}

// Returns 1 with the lock held, or 0 when it was not obtained; after 0 the caller must not unlock.
// The same thread may take the lock again, and the code depends on it: channel_connect holds it
// while channel_register_incoming calls channel_kick_incoming, which locks once more.
int32_t channel_lock(tecl_channel* channel) {
  if (channel->lock_trace) channel_log(channel, "Waiting for the %s channel lock\n", channel->type_name);
  if (sys_lock_acquire(channel->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) {
    channel_log(channel, "The wait for the %s channel lock was aborted\n", channel->type_name);
    return 0;
  }
  if (channel->lock_trace) channel_log(channel, "Obtained for the %s channel lock\n", channel->type_name);
  return 1;
}

void channel_unlock(tecl_channel* channel) {
  // The trace line comes before the release because the block may be freed by channel_close as
  // soon as another thread gets the lock.
  if (channel->lock_trace) channel_log(channel, "Releasing the %s channel lock\n", channel->type_name);
  sys_lock_release(channel->lock);
}

const char* channel_state_name(int32_t state) {
  switch (state) {
    case CH_IDLE: return "idle";
    case CH_INITIALIZING: return "initializing";
    case CH_SSL_HANDSHAKE: return "performing SSL handshake";
    case CH_CONNECTED: return "connected";
    case CH_LOGGING_ON: return "logging on to process controller";
    case CH_AUTHENTICATING: return "authenticating";
    case CH_LOGGED_ON: return "logged on";
    case CH_SHUTTING_DOWN: return "shutting down";
    default: return "unknown";
  }
}

// Neither takes the lock nor checks that the transition makes sense; both are up to the caller.
// Setting the current state again does nothing, which keeps the log to real changes.
void channel_set_state(tecl_channel* channel, int32_t state) {
  if (channel->state == state) return;
  channel->state = state;
  channel_log(channel, "The %s channel state is now: %s\n", channel->type_name, channel_state_name(state));
}

// Ends the wait in channel_connect on success as well as on failure. The signal carries no result:
// the woken thread looks at the state, and returns 1 just for CH_CONNECTED. The state must
// therefore be final before this is called.
void channel_abort_init(tecl_channel* channel) {
  const char* reason;
  switch (channel->state) {
    case CH_CONNECTED: reason = "Connection complete - awaiting logon"; break;
    case CH_LOGGING_ON: reason = "logon being aborted"; break;
    case CH_LOGGED_ON: reason = "Logon complete"; break;
    default: reason = "Initialization being aborted"; break;
  }
  channel_log(channel, "Abort %s channel initialization called because: %s\n", channel->type_name, reason);
  // The callback is removed before the waiter wakes, so the initialization callback is not still
  // registered when channel_connect goes on.
  channel_unregister_incoming(channel, reason);
  sys_event_signal(channel->init_event);
}

// Called with the lock held. The callback is chosen from the state at the time of the call, so a
// channel registered during initialization must be registered again after logon to move from
// channel_init_callback to channel_incoming_callback. That is why the transport is called even
// when incoming_registered is already set.
void channel_register_incoming(tecl_channel* channel) {
  if (channel->transport == nullptr) return;
  if (!channel->incoming_registered) channel_log(channel, "Channel: enabling %s channel incoming callbacks\n", channel->type_name);
  transport_event_callback callback =
      channel->state < CH_LOGGED_ON ? channel_init_callback : channel_incoming_callback;
  if (channel->methods->register_incoming_callback(channel->transport, callback, channel) == 1)
    channel->incoming_registered = 1;
  // Input that arrived before the registration may raise no new event, so the callback is prompted
  // for what is already waiting.
  channel_kick_incoming(channel);
}

// Does nothing when no callback is registered, so shutdown paths may overlap: channel_shutdown and
// a later channel_close both call it.
void channel_unregister_incoming(tecl_channel* channel, const char* reason) {
  if (!channel->incoming_registered || channel->transport == nullptr) return;
  channel_log(channel, "Channel: disabling %s channel incoming callbacks: %s\n", channel->type_name, reason);
  channel->methods->unregister_incoming_callback(channel->transport);
  channel->incoming_registered = 0;
}

void channel_register_outgoing(tecl_channel* channel) {
  if (channel->transport == nullptr) return;
  if (!channel->outgoing_registered) {
    // A pending delay timer means that sending is being held back in element mode. The return
    // leaves outgoing_registered at 0 and feigns no event, so this function has to be called again
    // once delay_timer is cleared.
    if (channel->element_mode && channel->delay_timer != nullptr) {
      channel_log(channel,
                  "Channel: suppressing the enabling of %s channel outgoing callbacks - a bandwidth delay timer is "
                  "still pending\n",
                  channel->type_name);
      return;
    }
    channel_log(channel, "Channel: enabling %s channel outgoing callbacks\n", channel->type_name);
    if (channel->methods->register_outgoing_callback(channel->transport, channel_outgoing_callback, channel) != 1)
      return;
    channel->outgoing_registered = 1;
  }
  // Also reached when the callback was registered earlier: a transport that already has room may
  // raise no event of its own, so one is feigned to get the callback to send.
  if (channel->methods->get_outgoing_send_capacity(channel->transport) > 0)
    channel->methods->feign_outgoing_event(channel->transport);
}

void channel_unregister_outgoing(tecl_channel* channel, const char* reason) {
  if (!channel->outgoing_registered || channel->transport == nullptr) return;
  channel_log(channel, "Channel: disabling %s channel outgoing callbacks: %s\n", channel->type_name, reason);
  channel->methods->unregister_outgoing_callback(channel->transport);
  channel->outgoing_registered = 0;
}

// Checks the arguments, allocates the record and leaves it in CH_IDLE; nothing is connected yet.
// The two names are copied, but the TLS context, trace store and callbacks are kept as pointers
// and must outlive the channel. Returns null on a refused argument or lack of memory.
tecl_channel* channel_create(const char* type_name, const char* server, int32_t authentication_mode,
                             int32_t encryption_mode, ssl_ctx_st* tls_context, tecl_log_function trace,
                             log_store* trace_store, const tecl_callbacks* callbacks) {
  tecl_channel probe{};  // names the channel in the refusals below
  probe.type_name = const_cast<char*>(type_name != nullptr ? type_name : "");
  probe.server = const_cast<char*>(server != nullptr ? server : "");
  probe.callbacks = callbacks;
  // Modes 1 to 3 need a TLS context and mode 0 does not: mode 2 with a null context is refused,
  // mode 0 with a null context passes.
  if (authentication_mode < 0 || authentication_mode > 3 || (authentication_mode >= 1 && tls_context == nullptr)) {
    channel_log(&probe, "Invalid authentication mode %d specified for %s channel create\n", authentication_mode,
                probe.type_name);
    return nullptr;
  }
  // A line break inside the name would split the single "connect" message into two lines.
  if (strpbrk(probe.server, "\r\n") != nullptr) {  // it goes into the "connect" line
    channel_log(&probe, "Invalid server name specified for %s channel create\n", probe.type_name);
    return nullptr;
  }
  if (encryption_mode < 0 || encryption_mode > 2) {
    channel_log(&probe, "Invalid encryption mode %d specified for %s channel create\n", encryption_mode,
                probe.type_name);
    return nullptr;
  }
  // calloc leaves flags, counters and pointers at zero. The assignments after the checks cover the
  // arguments and the fields whose starting value is something else, such as -1 or SYS_NONE.
  auto* channel = static_cast<tecl_channel*>(calloc(1, sizeof(tecl_channel)));
  if (channel == nullptr) {
    channel_log(&probe, "Insufficient memory for a new %s channel block\n", probe.type_name);
    CHANNEL_REPORT(&probe, 41010, 0, "%s", "");
    return nullptr;
  }
  channel->line = static_cast<channel_line_buffer*>(calloc(1, sizeof(channel_line_buffer)));
  channel->type_name = copy_text(type_name);
  channel->server = copy_text(server);
  channel->lock = sys_lock_create(0);
  channel->connect_lock = sys_lock_create(0);
  channel->init_event = sys_event_create();
  channel->bandwidth_ready = sys_event_create();
  // The seven allocations are tested together, so one branch can release whatever was obtained,
  // whichever of them failed.
  if (channel->line == nullptr || channel->type_name == nullptr || channel->server == nullptr ||
      channel->lock == SYS_NONE || channel->connect_lock == SYS_NONE || channel->init_event == SYS_NONE ||
      channel->bandwidth_ready == SYS_NONE) {
    channel_log(&probe, "Insufficient memory for the %s channel line oriented buffer\n", probe.type_name);
    CHANNEL_REPORT(&probe, 41010, 0, "%s", "");
    free(channel->line);
    free(channel->type_name);
    free(channel->server);
    sys_lock_destroy(channel->lock);
    sys_lock_destroy(channel->connect_lock);
    sys_event_destroy(channel->init_event);
    sys_event_destroy(channel->bandwidth_ready);
    free(channel);
    return nullptr;
  }
  channel->authentication_mode = authentication_mode;
  channel->encryption_mode = encryption_mode;
  channel->tls_context = tls_context;
  channel->trace_function = trace;
  channel->trace_store = trace_store;
  channel->callbacks = callbacks;
  channel->event_thread = SYS_NONE;
  channel->bandwidth_thread = SYS_NONE;
  channel->agent_protocol = -1;
  channel->root_depth = -1;
  // The verify record points back into this block and shares its two names without owning them.
  // The block must therefore not be moved or copied, and the names have to live as long as verify
  // is in use.
  channel->verify.root_depth = &channel->root_depth;
  channel->verify.type_name = channel->type_name;
  channel->verify.server = channel->server;
  channel->verify.identity_verified = &channel->identity_verified;
  channel->verify.verify_host = 1;
  channel->verify.callbacks = callbacks;
  channel->state = CH_IDLE;
  return channel;
}

// Must come before channel_connect. The values are copied, and transport_options then points at
// the copy; channel_connect compares that pointer to find out whether UDP parameters were ever
// set.
void channel_set_udp_params(tecl_channel* channel, const channel_udp_params* params) {
  if (channel == nullptr || params == nullptr || channel_lock(channel) != 1) return;
  channel->udp = *params;
  channel->transport_options = &channel->udp;
  channel_unlock(channel);
}

// Null is stored as an empty string, and a longer text is cut to the field. Since channel_connect
// passes http_proxy itself for HTTP, a channel on which this was never called behaves as if the
// proxy were empty.
void channel_set_http_proxy(tecl_channel* channel, const char* proxy) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  snprintf(channel->http_proxy, sizeof channel->http_proxy, "%s", proxy != nullptr ? proxy : "");
  channel->transport_options = channel->http_proxy;
  channel_unlock(channel);
}

// Creates and connects the transport, starts the event thread, registers the initialization
// callback, queues the "connect" line and then sleeps until init_event is signalled. The rest of
// the initialization happens in callbacks. Returns 1 when it ended in CH_CONNECTED, otherwise 0.
// The properties are kept by pointer, not copied.
int32_t channel_connect(tecl_channel* channel, const char* address, uint32_t port, int32_t transport_kind,
                        int32_t timeout_ms, prop_table* parameters) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  channel_log(channel, "Connecting to the %s channel in state '%s'\n", channel->type_name,
              channel_state_name(channel->state));
  // The state alone is not enough: when the transport's connect or a step soon after it fails, the
  // state is still CH_IDLE but the transport exists. Such a channel is refused here and has to go
  // through channel_close.
  if (channel->state != CH_IDLE || channel->transport != nullptr) {
    channel_log(channel, "Attempting to connect the %s channel but it is currently in state '%s' instead of CH_IDLE\n",
                channel->type_name, channel_state_name(channel->state));
    channel_report_type_server(channel, 41020, 0);
    channel_unlock(channel);
    return 0;
  }
  channel->transport_kind = transport_kind;
  channel->port = port;
  // The product is formed in 64 bits: 3,000,000 ms becomes 3,000,000,000 microseconds, which would
  // not fit in an int32_t. The value 0 stands for no deadline.
  channel->deadline_us = timeout_ms >= 1 ? deadline_after_us(static_cast<int64_t>(timeout_ms) * 1000) : 0;
  channel->parameters = parameters;
  const bool udp = transport_kind == TRANSPORT_PROTOCOL_UDP;
  const bool udp_data = udp && strcmp(channel->type_name, "data") == 0;
  if (parameters != nullptr) {
    channel->trace_level = trace_level_of(prop_get(parameters, "com.tessarin.interactivetransfer.engine.logging"));
    channel->tls.trace = is_on(parameters, "com.tessarin.interactivetransfer.engine.ssltrace") ? 1 : 0;
    channel->lock_trace = is_on(parameters, "com.tessarin.interactivetransfer.engine.locktrace") ? 1 : 0;
    channel->verify.verify_host =
        static_cast<uint8_t>(chssl_verify_host_setting(prop_get(parameters, "com.tessarin.interactivetransfer.engine.certificatevalidate")));
    // These replace the limits from channel_set_udp_params whenever a property table is given; an
    // absent property sets the limit to 0.
    if (udp_data) {
      channel->udp.ceiling = unsigned_property(parameters, "com.tessarin.interactivetransfer.engine.udp.ceiling");
      channel->udp.floor = unsigned_property(parameters, "com.tessarin.interactivetransfer.engine.udp.floor");
    }
    if (udp) {
      const uint32_t mtu = unsigned_property(parameters, "com.tessarin.interactivetransfer.engine.udp.ip_mtu_size");
      // An ip_mtu_size of 1500 gives 1472. The comparison comes first because the subtraction is
      // unsigned: 20 - 28 would wrap to a huge number. Values of 28 or less, and a missing
      // property, give 0.
      channel->udp.ip_mtu = mtu > 28 ? static_cast<int32_t>(mtu - 28) : 0;
      channel_log(channel, "Calculated PMTU size for %s channel: '%i'\n", channel->type_name, channel->udp.ip_mtu);
    }
  }
  const transport_methods* methods = methods_of(transport_kind);
  if (methods == nullptr) {
    channel_log(channel, "Invalid protocol code %d specified for %s channel connect\n", transport_kind,
                channel->type_name);
    CHANNEL_REPORT(channel, 41019, 0, "code='%d' server='%s'", transport_kind, channel->server);
    channel_unlock(channel);
    return 0;
  }
  channel->methods = methods;
  // The options each transport takes: UDP its server entry (none when channel_set_udp_params was never
  // called, which the transport refuses with its own report), HTTP the proxy text (empty: a direct
  // tunnel), TCP none. The transports copy what they need during create.
  udp_server_entry entry{};
  const void* options = nullptr;
  // transport_options may also point at the proxy text or be null, so comparing it with the
  // address of udp shows that the UDP parameters were the ones set last.
  if (udp && channel->transport_options == &channel->udp) {
    entry.server = channel->udp.server;
    entry.port = channel->udp.port;
    entry.remote_cid = channel->udp.remote_connection_id;
    entry.ceiling = channel->udp.ceiling;
    entry.floor = channel->udp.floor;
    entry.ip_mtu_size = channel->udp.ip_mtu;
    options = &entry;
  } else if (transport_kind == TRANSPORT_PROTOCOL_HTTP) {
    options = channel->http_proxy;
  }
  channel->transport = methods->create(address, static_cast<int32_t>(port), options,
                                       channel->trace_level, channel->trace_function, channel->trace_store,
                                       channel->callbacks);
  // Without a time-out the transport gets INT_MAX milliseconds, which is nearly 25 days. The same
  // call fills local_address, which the next log line reads. On failure the transport stays in the
  // channel until channel_close.
  if (channel->transport == nullptr ||
      methods->connect(channel->transport, reinterpret_cast<sockaddr*>(&channel->local_address),
                       timeout_ms >= 1 ? timeout_ms : INT_MAX) != 1) {
    channel_unlock(channel);
    return 0;
  }
  channel_log(channel, "The %s %s channel transport was successfully connected using local port %d\n", methods->name,
              channel->type_name, local_port(channel->local_address));
  channel->bio = methods->get_bio(channel->transport);
  if (channel->bio == nullptr) {
    channel_unlock(channel);
    return 0;
  }
  // The thread starts while the lock is held. If its loop ends at once, it waits at channel_lock
  // until this function lets go, so it does not look at the state halfway through the setup.
  channel->event_thread = sys_thread_create(event_wait_thread, channel);
  if (channel->event_thread == SYS_NONE) {
    channel_log(channel, "Unable to start the %s thread\n", "channel event wait");
    CHANNEL_REPORT(channel, 41010, 0, "%s", "");
    channel_unlock(channel);
    return 0;
  }
  // The properties are turned into the itc block line by line through channel_itc_append, with
  // length and offset set back so the block starts afresh. This comes before the incoming callback
  // is registered, so the block is complete when the first event is handled. An empty block ends
  // the connect.
  if (parameters != nullptr) {
    channel_get_connection_info(channel);
    channel->itc_length = 0;
    channel->itc_offset = 0;
    prop_serialize(
        parameters, [](void* user, const char* line) { return channel_itc_append(static_cast<tecl_channel*>(user), line) == 0 ? 0 : 1; },
        channel);
    if (channel->itc_block == nullptr || channel->itc_length == 0) {
      channel_unlock(channel);
      return 0;
    }
  }
  channel->root_depth = -1;
  channel_set_state(channel, CH_INITIALIZING);
  // The reset has to precede the registration. Done afterwards, it could erase the signal of an
  // initialization that finished quickly, and the wait would run to its time-out.
  sys_event_reset(channel->init_event);
  channel_log(channel, "Enabling incoming callbacks for the %s channel in state '%s'\n", channel->type_name,
              channel_state_name(channel->state));
  channel_register_incoming(channel);
  // A UDP data channel sends no such line. For the others, server "host1" with an encryption mode
  // that maps to "high" gives "connect host1 itc high".
  if (!udp_data) {
    char line[512];
    snprintf(line, sizeof line, "connect %s itc %s\n", channel->server, itc_word(channel->encryption_mode));
    channel_enqueue_message(channel, line);
  }
  channel_log(channel, "Waiting for the %s channel initialization event\n", channel->type_name);
  // Counted before wait_init releases the lock, so a channel_close that gets in during the wait
  // sees the waiter and keeps the block alive.
  ++channel->waiters;
  // The full timeout_ms applies again here, after the transport's own connect, whereas the
  // handshake deadline has been running since the start of the call.
  const int32_t wait = wait_init(channel, timeout_ms);
  channel_log(channel, "The %s channel initialization event wait is complete, wait result=%d\n", channel->type_name,
              wait);
  int32_t result = 0;
  if (wait == SYS_WAIT_TIMEOUT) {
    channel_unregister_incoming(channel, "Initialization timed out");
  } else if (wait == SYS_WAIT_OBTAINED && channel->state == CH_CONNECTED) {
    // With data_channel_connected set, the channel goes straight to CH_LOGGED_ON. A wake-up in a
    // state other than CH_CONNECTED, as after a failed handshake or channel_abort_connect, leaves
    // the result at 0.
    if (channel->data_channel_connected) channel_set_state(channel, CH_LOGGED_ON);
    result = 1;
  }
  --channel->waiters;  // the last touch: channel_close may free the block once the lock is released
  channel_unlock(channel);
  return result;
}

// Takes no lock itself. A failure calls channel_abort_init, so the waiting channel_connect wakes
// and returns 0. Success sets CH_CONNECTED without signalling init_event; waking the waiter is
// left to the caller.
int32_t channel_start_ssl(tecl_channel* channel) {
  if (chssl_new(channel->tls_context, channel->bio, &channel->tls.ssl, &channel->verify, channel->encryption_mode,
                channel->type_name) != 0) {
    channel_log(channel, "Error SSL setup for the %s channel, aborting. channel state: '%s'\n", channel->type_name,
                channel_state_name(channel->state));
    channel_abort_init(channel);
    return 0;
  }
  int32_t error = 0;
  if (chssl_handshake(&channel->verify, &channel->tls, channel->deadline_us, channel->bio, &error) == 1) {
    // In this mode TLS serves for the handshake alone. With established cleared,
    // channel_kick_incoming no longer asks the TLS layer for held input.
    if (channel->encryption_mode == CH_ENCRYPT_UNSIGNED) channel->tls.established = 0;
    channel_set_state(channel, CH_CONNECTED);
    return 1;
  }
  // Flag and state are set before channel_abort_init because the signal wakes a thread that
  // decides by the state, and channel_ssl_handshake_failed reads the flag.
  channel->handshake_failed = 1;
  channel_set_state(channel, CH_SHUTTING_DOWN);
  channel_log(channel, "Error SSL handshake for the %s channel, aborting. channel state: '%s'\n", channel->type_name,
              channel_state_name(channel->state));
  channel_abort_init(channel);
  return 0;
}

// Gives -1 for a null channel, a lock that was not obtained and a state before CH_CONNECTED. The
// test relies on the numeric order of the states.
int32_t channel_get_agent_protocol(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return -1;
  const int32_t protocol = channel->state >= CH_CONNECTED ? channel->agent_protocol : -1;
  channel_unlock(channel);
  return protocol;
}

// A snapshot: the state may change as soon as the lock is released. Null or a failed lock gives
// -1.
int32_t channel_get_state(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return -1;
  const int32_t state = channel->state;
  channel_unlock(channel);
  return state;
}

// Needs a logged-on channel whose mode keeps TLS after the handshake; otherwise it reports,
// returns 0 and leaves the state alone. The lock is held through the whole handshake, so other
// locked calls wait for it. A failed renewal moves the channel to CH_SHUTTING_DOWN, not back to
// CH_LOGGED_ON.
int32_t channel_renegotiate_ssl(tecl_channel* channel, int32_t timeout_s) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  int32_t result = 0;
  if (channel->state != CH_LOGGED_ON) {
    channel_log(channel,
                "Attempting to renegotiate SSL communication for the %s channel but it is currently in state '%s'\n",
                channel->type_name, channel_state_name(channel->state));
    channel_report_type_server(channel, 41025, 0);
  } else if (channel->encryption_mode == CH_ENCRYPT_UNSIGNED) {
    channel_report_type_server(channel, 41026, 0);
  } else {
    // This time-out is in seconds, unlike the milliseconds of channel_connect: 30 becomes
    // 30,000,000 microseconds. Zero or less means no deadline.
    channel->deadline_us = timeout_s > 0 ? deadline_after_us(static_cast<int64_t>(timeout_s) * 1000000) : 0;
    int32_t error = 0;
    // The verify record writes through a pointer to this field, so the value left by the previous
    // handshake is cleared before the next one.
    channel->root_depth = -1;
    if (chssl_renew(channel->tls_context, channel->bio, &channel->tls, &channel->verify, channel->encryption_mode,
                    channel->type_name) == 0 &&
        chssl_handshake(&channel->verify, &channel->tls, channel->deadline_us, channel->bio, &error) == 1) {
      channel_log(channel, "The %s channel SSL commuincation successfully reestablished", channel->type_name);
      result = 1;
    } else {
      channel->handshake_failed = 1;
      channel_set_state(channel, CH_SHUTTING_DOWN);
    }
  }
  channel_unlock(channel);
  return result;
}

// Clears the flag alone; the SSL object stays allocated until channel_close frees it. Before
// logon, or once shutdown has begun, nothing changes.
void channel_ssl_detach(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  if (channel->state == CH_LOGGED_ON) channel->tls.established = 0;
  channel_unlock(channel);
}

// A failed TLS setup in channel_start_ssl does not set handshake_failed, so it is not counted as a
// handshake failure here.
bool channel_ssl_handshake_failed(tecl_channel* channel) {
  if (channel == nullptr) return false;
  return channel->tls.handshake_started != 0 && channel->handshake_failed != 0;
}

int32_t channel_enable_incoming(tecl_channel* channel, channel_handler handler, void* user) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  int32_t result = 0;
  if (channel->state != CH_LOGGED_ON) {
    channel_report_type_server(channel, 41000, 3);
  } else {
    // Handler and user are stored before the registration, because registering may feign an event
    // at once for input that is already waiting. The result is 0 when there is no transport or it
    // refused the callback.
    channel->incoming_handler = handler;
    channel->incoming_user = user;
    channel_register_incoming(channel);
    result = channel->incoming_registered;
  }
  channel_unlock(channel);
  return result;
}

// The pair is used by event_wait_thread when its loop ends unexpectedly. A null handler switches
// the notification off.
void channel_set_failure_callback(tecl_channel* channel, channel_handler handler, void* user) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  channel->failure_handler = handler;
  channel->failure_user = user;
  channel_unlock(channel);
}

void channel_disable_incoming(tecl_channel* channel, const char* reason) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  // The callback is unregistered first, then the handler is cleared, so the handler is not taken
  // away from a callback that is still registered.
  channel_unregister_incoming(channel, reason != nullptr ? reason : "");
  channel->incoming_handler = nullptr;
  channel->incoming_user = nullptr;
  channel_unlock(channel);
}

// Feigns an incoming event only when input is waiting in the line buffer, the TLS layer or the
// transport, so the callback is not woken for nothing. It takes the lock itself and may be called
// with the lock already held.
void channel_kick_incoming(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  if (channel->incoming_registered && channel->transport != nullptr) {
    // Bytes the channel or the TLS layer already holds show on no socket: they are kicked too.
    const bool held = channel->line->count > 0 || (channel->tls.established && chssl_holds_input(&channel->tls));
    if (held || channel->methods->get_incoming_pending(channel->transport) > 0)
      channel->methods->feign_incoming_event(channel->transport);
  }
  channel_unlock(channel);
}

// Passes the request to the transport and leaves state and callbacks as they are. A sleeping
// channel_connect is woken by channel_abort_connect, not by this.
void channel_set_cancel(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  channel_log(channel, "Setting the cancel flag for the %s channel\n", channel->type_name);
  if (channel->transport != nullptr) channel->methods->cntrl(channel->transport, 1);
  channel_unlock(channel);
}

// Uses connect_lock because channel_connect holds the channel lock throughout the transport's
// connect; waiting for that one would mean sitting out the very call to be ended. channel_close
// takes connect_lock before it drops the transport, so the pointer stays valid during this call.
void channel_abort_connect(tecl_channel* channel) {
  if (channel == nullptr) return;
  if (sys_lock_acquire(channel->connect_lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) return;
  if (channel->transport != nullptr) channel->methods->note_activity(channel->transport);
  sys_event_signal(channel->init_event);
  sys_lock_release(channel->connect_lock);
}

int32_t channel_get_statistics(tecl_channel* channel, void* stats) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  const int32_t result = channel->transport != nullptr ? channel->methods->get_stats(channel->transport, stats) : 0;
  channel_unlock(channel);
  return result;
}

// Reuses a released buffer when there is one and allocates otherwise; null means no memory or no
// lock. The fields are reset here, not on release. Hand the buffer back with
// channel_release_buffer before channel_close, which frees the ones on the free list.
channel_line_assembly* channel_get_buffer(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return nullptr;
  channel_line_assembly* buffer = channel->free_buffers;
  if (buffer != nullptr) {
    channel->free_buffers = buffer->next;
  } else {
    buffer = static_cast<channel_line_assembly*>(malloc(sizeof(channel_line_assembly)));
  }
  if (buffer != nullptr) {
    buffer->next = nullptr;
    buffer->position = buffer->text;
    buffer->room = CHANNEL_LINE_BUFFER_SIZE;
    buffer->held = 0;
    buffer->text[0] = '\0';
  }
  channel_unlock(channel);
  return buffer;
}

void channel_release_buffer(tecl_channel* channel, channel_line_assembly* buffer) {
  if (channel == nullptr || buffer == nullptr || channel_lock(channel) != 1) return;
  // Pushed at the front, so the buffer released last is the next one handed out. It must not be
  // released twice, since that would link the list to itself.
  buffer->next = channel->free_buffers;
  channel->free_buffers = buffer;
  channel_unlock(channel);
}

// Stops the callbacks of a logged-on channel but frees nothing and leaves the event thread
// running; channel_close does the rest. In other states it just logs.
void channel_shutdown(tecl_channel* channel, const char* reason) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  if (channel->state == CH_LOGGED_ON) {
    channel_set_state(channel, CH_SHUTTING_DOWN);
    channel_unregister_incoming(channel, reason != nullptr ? reason : "");
    channel_unregister_outgoing(channel, reason != nullptr ? reason : "");
  } else {
    channel_log(channel, "Attempting to shut down the %s channel but it is currently in state '%s'\n",
                channel->type_name, channel_state_name(channel->state));
  }
  channel_unlock(channel);
}

// Tears the channel down from the top: callbacks, waiters, threads, TLS, BIO, transport, then
// memory. The block itself is freed, so the pointer must not be used afterwards.
void channel_close(tecl_channel* channel) {
  if (channel == nullptr || channel_lock(channel) != 1) return;
  // Remembered because the next line overwrites it. The new state has to be in place before the
  // event wait is aborted, or event_wait_thread would report a failure and call the failure
  // handler.
  const int32_t previous = channel->state;
  channel_set_state(channel, CH_SHUTTING_DOWN);
  channel_unregister_incoming(channel, "Channel is being closed");
  channel_unregister_outgoing(channel, "Channel is being closed");
  // Covers the channels caught in the middle of initialization or logon. The state is already
  // CH_SHUTTING_DOWN by now, so channel_abort_init logs the reason "Initialization being aborted"
  // and the woken channel_connect returns 0.
  if (previous >= CH_INITIALIZING && previous <= CH_AUTHENTICATING && previous != CH_CONNECTED) {
    channel_report_type_server(channel, 41023, 0);
    channel_abort_init(channel);
    // A fixed pause would free the block under a waiter that is slow to wake: wait it out instead.
    while (channel->waiters > 0) {
      // The waiter needs the lock to return from wait_init and lower the count, so it is released
      // in each round; holding it would make this loop endless.
      channel_unlock(channel);
      sys_msleep(10);
      channel_lock(channel);
    }
  }
  // Keeps channel_abort_connect away from the transport and init_event while they are being
  // removed.
  sys_lock_acquire(channel->connect_lock, SYS_INFINITE);
  if (channel->transport != nullptr) {
    // The loop must be told to end before the join below, which waits without limit.
    if (channel->event_thread != SYS_NONE) channel->methods->abort_events_wait(channel->transport);
    const int32_t thread = channel->event_thread;
    channel->event_thread = SYS_NONE;
    // event_wait_thread takes the channel lock after its loop, so joining it with the lock held
    // would deadlock.
    channel_unlock(channel);
    if (thread != SYS_NONE) sys_thread_join(thread, nullptr, SYS_INFINITE);
    channel_stop_bandwidth_thread(channel);
    channel_lock(channel);
  }
  // Set ahead of SSL_free and BIO_free so that the flag is already visible to the transport's BIO
  // while those calls run.
  if (channel->bio != nullptr) BIO_set_flags(channel->bio, BIO_TRANSPORT_CLOSE_NOW);
  if (channel->tls.ssl != nullptr) {
    if (channel->tls.trace)
      channel_log(channel, "Shutting down the %s channel SSL connection to '%s'\n", channel->type_name,
                  channel->server);
    SSL_free(channel->tls.ssl);
    channel->tls.ssl = nullptr;
  }
  if (channel->bio != nullptr) BIO_free(channel->bio);
  channel->bio = nullptr;
  // The transport goes last because the TLS object and the BIO above it may still reach it while
  // they are being freed.
  if (channel->transport != nullptr) channel->methods->term(channel->transport);
  channel->transport = nullptr;
  channel_free_messages(channel);
  for (channel_line_assembly* buffer = channel->free_buffers; buffer != nullptr;) {
    // The link is read before the buffer that contains it is freed.
    channel_line_assembly* next = buffer->next;
    free(buffer);
    buffer = next;
  }
  free(channel->init_line);
  free(channel->itc_block);
  free(channel->user);
  free_secret(channel->password);
  // channel_log lines that print the type name, lock tracing included, must not follow this.
  free(channel->type_name);
  free(channel->server);
  // The buffer is wiped over its full size, not just its used part, because it may still hold
  // received text.
  OPENSSL_cleanse(channel->line, sizeof(channel_line_buffer));
  free(channel->line);
  sys_event_destroy(channel->init_event);
  sys_event_destroy(channel->bandwidth_ready);
  sys_lock_destroy(channel->connect_lock);
  sys_lock_destroy(channel->lock);
  free(channel);
}
