// Connection attempts: one connector thread per address item of the next fallback entry, the first
// item to connect wins and logs on; the failure callback that watches the logged-on control channel.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/platform/prop_table.h"
#include "engine/platform/str_copy.h"
#include "engine/platform/str_number.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_clock.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// Null selects the monotonic clock. The pointer is atomic because it can be set on one thread and
// read on another.
std::atomic<session_clock_function> clock_function{nullptr};

// The longest single wait for the connection event, so that the deadline is checked on any clock.
constexpr uint32_t kDeadlineCheckMs = 100;

// The comparison is by text, so a host name and the numeric address of the same machine count as
// relayed. The result only chooses the wording of log lines.
bool relayed(const fallback_item* item) { return strcmp(item->target_host, item->connect_address) != 0; }

const char* status_text(int32_t status) {
  switch (status) {
    case ADDRESS_IN_PROGRESS: return "connection still in progress";
    case ADDRESS_SUCCEEDED: return "connection succeeded";
    case ADDRESS_FAILED: return "connection failed";
    case ADDRESS_HANDSHAKE_FAILED: return "SSL handshake failed";
    default: return "undefined";
  }
}

// The HTTP proxy of the properties into the session's proxy text; false (reported) when it is bad.
bool read_http_proxy(tecl_session* session) {
  // The old proxy text is cleared before anything is checked, so a refused setting cannot leave an
  // earlier proxy in place. No host at all is valid and leaves the text empty, while a host
  // without a port is an error. Host "proxy" with port "8080" gives "proxy:8080"; a host may have
  // up to 127 characters and a port must lie in 1 to 65535.
  const char* host = prop_get(session->properties, "com.tessarin.interactivetransfer.engine.http.proxy_host");
  session->http_proxy[0] = '\0';
  if (host == nullptr || host[0] == '\0') return true;
  if (strlen(host) >= 128) {
    SESSION_REPORT(session, 41142, 0, "proxy='%s'", host);
    return false;
  }
  const char* port_text = prop_get(session->properties, "com.tessarin.interactivetransfer.engine.http.proxy_port");
  if (port_text == nullptr) {
    SESSION_REPORT(session, 41143, 0, "port='null'");
    return false;
  }
  int32_t port = 0;
  if (str_to_int32(port_text, &port) != 0 || port < 1 || port > 65535) {
    SESSION_REPORT(session, 41143, 0, "port='%s'", port_text);
    return false;
  }
  snprintf(session->http_proxy, sizeof session->http_proxy, "%s:%d", host, port);
  return true;
}

// Makes one connection attempt for one address item and leaves its result in the item: the status,
// and on success the open channel. It reports through the item and the connection event, and its
// return value carries nothing. The channel stays with the item until examine_items moves it to
// the session.
int32_t session_connector_thread(void* user) {
  auto* item = static_cast<fallback_item*>(user);
  tecl_session* session = item->session;
  const int32_t kind = item->entry->kind;
  SESSION_LOG(session, "The control channel connector thread to '%s:%d' starts", item->connect_address, item->port);
  bool locked = false;
  // Failure is the starting value, so a bad proxy or a channel that cannot be created needs no
  // assignment of its own.
  int32_t status = ADDRESS_FAILED;
  channel_udp_params udp{};
  if (kind == FALLBACK_KIND_UDP) {
    // The structure starts zeroed and the copy stops one byte short, so the server text stays
    // terminated even when the host name is too long and gets cut.
    strncpy(udp.server, item->target_host, sizeof udp.server - 1);
    udp.port = item->port;
  }
  if (kind != FALLBACK_KIND_HTTP || read_http_proxy(session)) {
    session_lock_fallback(session);
    tecl_channel* channel =
        channel_create("control", item->target_host, 1, session->encryption_mode, session->tls_context,
                       session->sinks != nullptr ? session->sinks->control_log : nullptr,
                       session->sinks != nullptr ? session->sinks->control_store : nullptr, session->callbacks);
    // The channel is entered in the item before the connect starts, so code holding the fallback
    // lock can find it while the attempt is still running.
    item->channel = channel;
    if (channel != nullptr && kind == FALLBACK_KIND_UDP) channel_set_udp_params(channel, &udp);
    if (channel != nullptr && kind == FALLBACK_KIND_HTTP) channel_set_http_proxy(channel, session->http_proxy);
    session_unlock_fallback(session);
    if (channel == nullptr) {
      if (relayed(item))
        SESSION_LOG(session, "Unable to create a channel for the control channel connection to '%s' via '%s:%d'\n",
                    item->target_host, item->connect_address, item->port);
      else
        SESSION_LOG(session, "Unable to create a channel for the control channel connection to '%s:%d'\n",
                    item->target_host, item->port);
    } else {
      // Seconds become milliseconds and a negative setting means no limit. HTTP gets three times
      // as long: a setting of 20 gives 20000 ms, or 60000 ms over HTTP. tecl_session_run stretches
      // its own deadline by the same factor, and the two must stay in step.
      int32_t timeout_ms = session->connect_timeout < 0 ? -1 : session->connect_timeout * 1000;
      if (kind == FALLBACK_KIND_HTTP && timeout_ms > 0) timeout_ms *= 3;
      // The connect may block for the whole time-out, so it runs without the fallback lock;
      // otherwise the other connectors and examine_items would have to wait for it.
      const int32_t connected = channel_connect(channel, item->connect_address, static_cast<uint32_t>(item->port), kind,
                                                timeout_ms, session->parameters);
      session_lock_fallback(session);
      locked = true;
      if (connected == 1) {
        if (relayed(item))
          SESSION_LOG(session, "Successfully connected a control channel to '%s' via '%s:%d'\n", item->target_host,
                      item->connect_address, item->port);
        else
          SESSION_LOG(session, "Successfully connected a control channel to '%s:%d'\n", item->target_host, item->port);
        status = ADDRESS_SUCCEEDED;
      } else {
        if (relayed(item))
          SESSION_LOG(session, "Failed to connect a control channel to '%s' via '%s:%d'\n", item->target_host,
                      item->connect_address, item->port);
        else
          SESSION_LOG(session, "Failed to connect a control channel to '%s:%d'\n", item->target_host, item->port);
        // The handshake result is asked of the channel, so this has to come before the close.
        if (channel_ssl_handshake_failed(channel)) {
          SESSION_LOG(session, "Channel SSL handshake failed\n");
          status = ADDRESS_HANDSHAKE_FAILED;
        }
        // The lock is still held here, so nobody can pick up the item's pointer between the close
        // and the clearing.
        channel_close(channel);
        item->channel = nullptr;
      }
    }
  }
  if (!locked) session_lock_fallback(session);
  // The status is written last and the event signalled under the same lock, so whoever sees a
  // final status also sees the matching channel pointer. After the unlock the thread only logs,
  // which is what lets examine_items join it while holding this lock.
  item->status = status;
  sys_event_signal(session->connection_event);
  session_unlock_fallback(session);
  SESSION_LOG(session, "The control channel connector thread to '%s:%d' terminates", item->connect_address, item->port);
  return 0;
}

// One look at the items under the fallback lock: the first succeeded item in item order wins (its
// channel moves to the session), ended items are joined, handshake failures counted. Returns the
// number of items still in progress.
int32_t examine_items(tecl_session* session, fallback_entry* entry, bool trace, int32_t* winner,
                      int32_t* handshake_failures) {
  int32_t in_progress = 0;
  session_lock_fallback(session);
  for (int32_t i = 0; i < entry->item_count; ++i) {
    fallback_item* item = &entry->items[i];
    if (trace) SESSION_LOG(session, "Relay entry %d, status: %s\n", i, status_text(item->status));
    if (item->status == ADDRESS_IN_PROGRESS) {
      // Winner keeps its value between calls, so only the first success found is taken. Any
      // further success keeps its channel and thread in its own item.
      ++in_progress;
    } else if (item->status == ADDRESS_SUCCEEDED && *winner < 0) {
      *winner = i;
      // The control lock is taken inside the fallback lock. Code that needs both must keep this
      // order, or two threads can block each other.
      session_lock_control(session);
      session->control_channel = item->channel;
      session_unlock_control(session);
      // Ownership of the channel has moved to the session, and clearing the item's pointer keeps
      // it from being closed a second time through the item.
      item->channel = nullptr;
      // This points into the item and is not a copy, so it is valid only as long as the entry's
      // items are.
      entry->server_host = item->target_host;
      sys_thread_join(item->thread, nullptr, SYS_INFINITE);
      item->thread = SYS_NONE;
      entry->winner = i;
      if (relayed(item))
        SESSION_LOG(session, "The control channel relay connection to '%s' succeeds via '%s:%d' (%d)\n",
                    item->target_host, item->connect_address, item->port, i);
      else
        SESSION_LOG(session, "The control channel direct connection to '%s:%d' succeeds (%d)\n", item->target_host,
                    item->port, i);
    } else if ((item->status == ADDRESS_FAILED || item->status == ADDRESS_HANDSHAKE_FAILED) && item->thread != SYS_NONE) {
      // A thread that could not be started has no handle and is passed over by the condition
      // above. Clearing the handle after the join means a later look neither joins again nor
      // counts the same handshake failure twice.
      sys_thread_join(item->thread, nullptr, SYS_INFINITE);
      item->thread = SYS_NONE;
      if (item->status == ADDRESS_HANDSHAKE_FAILED) ++*handshake_failures;
    }
  }
  session_unlock_fallback(session);
  return in_progress;
}

}  // namespace

void session_set_clock(session_clock_function clock) { clock_function.store(clock); }

int64_t session_clock_now_us() {
  // The pointer is loaded once, so the function tested for null is the one called even if the
  // clock is changed in between.
  session_clock_function clock = clock_function.load();
  if (clock != nullptr) return clock();
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

// Runs when the logged-on control channel fails. The server name belongs to the current entry, so
// it is read and reported under the fallback lock, which is released before the transfer is
// terminated.
void session_control_failure_callback(void* user, tecl_channel*) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "The control channel failure callback is invoked\n");
  session_lock_fallback(session);
  const char* server = session->current_entry != nullptr && session->current_entry->server_host != nullptr
                           ? session->current_entry->server_host
                           : "";
  SESSION_REPORT(session, 41137, 0, "server='%s'", server);
  session_unlock_fallback(session);
  session_terminate_transfer(session, 38);
}

// Tries one fallback entry per call and moves on by itself: the caller calls again after
// TECL_RUN_NEXT_ENTRY to try the following one. The parameters table is taken over on every path,
// so the caller must not free it.
int32_t tecl_session_run(tecl_session* session, prop_table* parameters) {
  if (session == nullptr) {
    prop_table_free(parameters);
    return TECL_RUN_NO_ENTRY;
  }
  session_lock_control(session);
  if (session->state != SESSION_INITIALIZING) session_set_state(session, SESSION_INITIALIZING);
  session_unlock_control(session);

  // The counter moves before the entry is used. With two entries, the first call uses index 0 and
  // the second index 1; the third raises the counter to 3, above the count of 2, and ends with
  // TECL_RUN_NO_ENTRY.
  const int32_t index = session->attempt_counter++;
  session_lock_control(session);
  session->completion_code = 0;
  session_unlock_control(session);
  // Must come before current_entry is changed below, while the session still refers to the entry
  // of the previous attempt.
  session_cleanup_entry(session);

  // A caller may pass the same table again for the next entry; without this comparison the table
  // would be freed and then used.
  if (session->parameters != parameters) {
    prop_table_free(session->parameters);
    session->parameters = parameters;
  }
  if (session->attempt_counter > session->entry_count) {
    session_lock_control(session);
    session->terminating = 1;
    session_unlock_control(session);
    return TECL_RUN_NO_ENTRY;
  }
  session_lock_fallback(session);
  fallback_entry* entry = &session->entries[index];
  session->current_entry = entry;
  entry->server_host = nullptr;
  session_unlock_fallback(session);
  const char* word = session_kind_word(entry->kind);

  SESSION_VERBOSE(session, "Establishing the %s control channel to '%s'\n", word, entry->name);
  auto* fallback = static_cast<notify_fallback_payload*>(malloc(sizeof(notify_fallback_payload)));
  if (fallback != nullptr) {
    fallback->kind = entry->kind;
    // The first attempt has no predecessor and reports 0; later ones report the kind of the entry
    // just before.
    fallback->previous_kind = index == 0 ? 0 : session->entries[index - 1].kind;
    // A result of 1 means the queue has taken the payload. Otherwise it still belongs to this
    // function and is freed here.
    if (notify_post(session->notifications, session, fallback, NOTIFY_PROTOCOL_FALLBACK) != 1) free(fallback);
  }

  session_lock_fallback(session);
  // The reset comes before any connector starts, so a signal left from an earlier entry is dropped
  // and none from this entry can be lost.
  sys_event_reset(session->connection_event);
  session_lock_stats(session);
  // Statistics start from zero for each entry, so the protocol name has to be written after the
  // clearing.
  memset(&session->stats, 0, sizeof session->stats);
  snprintf(session->stats.protocol, sizeof session->stats.protocol, "%s", word);
  session_unlock_stats(session);
  int64_t wall = 0;
  time_now_us(&wall);
  session->connection_attempt_start = wall;
  // The deadline is measured on the session clock, not on the wall time stored above, so setting
  // the computer's clock does not shorten or lengthen the attempt.
  const int64_t start = session_clock_now_us();
  int32_t started = 0;
  for (int32_t i = 0; i < entry->item_count; ++i) {
    fallback_item* item = &entry->items[i];
    if (relayed(item))
      SESSION_LOG(session, "Starting a connector thread for a relayed %s control channel to '%s' via '%s:%d'\n", word,
                  item->target_host, item->connect_address, item->port);
    else
      SESSION_LOG(session, "Starting the connector thread for a direct %s control channel to '%s:%d'\n", word,
                  item->target_host, item->port);
    // The status has to be set before the thread exists, or it could overwrite a result the thread
    // had already stored.
    item->status = ADDRESS_IN_PROGRESS;
    item->thread = sys_thread_create(session_connector_thread, item);
    if (item->thread == SYS_NONE) {
      SESSION_LOG(session, "Failed to start connector thread %d\n", i);
      item->status = ADDRESS_FAILED;
    } else {
      ++started;
    }
  }
  session_unlock_fallback(session);
  if (started == 0) {
    // This entry is given up, but a later one may still connect: the terminating flag stays clear
    // so that its transfer can end.
    SESSION_REPORT(session, 41134, 0, nullptr);
    return TECL_RUN_NEXT_ENTRY;
  }

  // A setting of 20 gives 20000000 microseconds, or 60000000 for HTTP. A negative setting makes
  // the deadline meaningless, which is why the loop tests unlimited before comparing it.
  int64_t timeout_us = static_cast<int64_t>(session->connect_timeout) * 1000000;
  if (entry->kind == FALLBACK_KIND_HTTP) timeout_us *= 3;
  const bool unlimited = session->connect_timeout < 0;
  const int64_t deadline = start + timeout_us;
  int32_t winner = -1;
  int32_t handshake_failures = 0;
  bool posted = false;
  for (;;) {
    // Examined after every posted event and once more when no item is left in progress, so that
    // an item that ended between two waits (their signals coalesced) is never missed.
    if (examine_items(session, entry, posted, &winner, &handshake_failures) == 0 || winner >= 0) break;
    // The division drops fractions, so with 999 microseconds left the result is 0 and the attempt
    // counts as timed out.
    const int64_t remaining_ms = (deadline - session_clock_now_us()) / 1000;
    if (!unlimited && remaining_ms <= 0) {
      // Items that ended since the last look still count (a handshake failure, or a late winner).
      if (examine_items(session, entry, false, &winner, &handshake_failures) == 0 || winner >= 0) break;
      SESSION_LOG(session, "The %s connection attempt to '%s' has timed out\n", word, entry->name);
      SESSION_REPORT(session, 41135, 0, "server='%s'", entry->name);
      session_cleanup_entry(session);
      break;
    }
    // A wait that ends without the event still leads to another look at the items. The flag posted
    // only decides whether their states are logged.
    posted = sys_event_wait(session->connection_event, kDeadlineCheckMs) == SYS_WAIT_OBTAINED;
    if (posted)
      SESSION_LOG(session, "The control channel connection event was posted - checking relay entry results\n");
  }
  if (handshake_failures > 0) return TECL_RUN_FAILED;
  if (winner < 0) return TECL_RUN_NEXT_ENTRY;

  const fallback_item* won = &entry->items[winner];
  if (channel_logon(session->control_channel, session->user, session->password, 60000) != 1) {
    SESSION_REPORT(session, 41110, 0, "server='%s'", won->target_host);
    // The pointer is taken out of the session under the control lock and the channel closed
    // afterwards, so code reading control_channel under that lock does not get a closed channel.
    session_lock_control(session);
    tecl_channel* channel = session->control_channel;
    session->control_channel = nullptr;
    session->terminating = 1;
    session_unlock_control(session);
    channel_close(channel);
    session_cleanup_entry(session);
    return TECL_RUN_FAILED;
  }
  if (relayed(won))
    SESSION_VERBOSE(session, "The %s control channel was successfully established to '%s' via '%s:%d'\n", word,
                    won->target_host, won->connect_address, won->port);
  else
    SESSION_VERBOSE(session, "The %s control channel was successfully established to '%s'\n", word, won->target_host);
  session_lock_control(session);
  session->server_address = won->target_host;
  session->server_port = won->port;
  session_unlock_control(session);
  auto* connection = static_cast<notify_connection_payload*>(calloc(1, sizeof(notify_connection_payload)));
  if (connection != nullptr) {
    connection->kind = entry->kind;
    str_copy(connection->target_host, sizeof connection->target_host, won->target_host);
    str_copy(connection->connect_address, sizeof connection->connect_address, won->connect_address);
    if (notify_post(session->notifications, session, connection, NOTIFY_PROTOCOL_CONNECTION) != 1) free(connection);
  }
  // Installed only after the logon, so a connect or logon failure is reported through the return
  // value and does not reach this callback, which would terminate the transfer.
  channel_set_failure_callback(session->control_channel, session_control_failure_callback, session);
  return TECL_RUN_LOGGED_ON;
}
