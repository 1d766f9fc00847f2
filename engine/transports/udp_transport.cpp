// The "udp" transport method table (udp_transport.h).
#include "engine/transports/udp_transport.h"

#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/api/tecl_session_stats.h"
#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/net_resolve.h"
#include "engine/platform/str_copy.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/udptrans_session.h"

namespace {

// Adapts one UDP session carrying one connection to the transport method table, with a heap handle
// behind the opaque pointer. The calls go create, connect, get_bio; the wait loop then runs the
// registered callbacks until an abort, a select error or termination. The handle's lock guards its
// state and is given back around the session connect, the select and the callbacks, so other
// threads can register, feign or abort meanwhile. They wake the select through the shared
// interrupt word. Termination first waits for a select or session connect in progress, then ends
// the session and frees the handle.
struct udp_handle {
  int32_t lock = SYS_NONE;
  // Where datagrams really go. It may differ from server, the name the session connects to;
  // udp_connect then bridges the two with an alias.
  char dial_host[256] = {0};
  int32_t dial_port = 0;
  char server[256] = {0};
  int32_t server_port = 0;
  int32_t remote_cid = -1;
  udptrans_session* session = nullptr;
  int32_t cid = -1;
  int32_t connected = 0;
  int32_t connecting = 0;
  int32_t aborted = 0;
  // 1 only while udptrans_select runs without the lock; udp_term polls it before it touches the
  // session.
  int32_t waiting = 0;
  // Stays set until a wait loop consumes it, so an abort that comes before the wait makes that
  // wait return at once.
  int32_t abort_wait = 0;
  int32_t feign_in = 0;
  int32_t feign_out = 0;
  int32_t interrupt = 0;
  transport_event_callback in_cb = nullptr;
  void* in_user = nullptr;
  transport_event_callback out_cb = nullptr;
  void* out_user = nullptr;
  int32_t trace_mask = 0;
  tecl_log_function trace = nullptr;
  log_store* trace_store = nullptr;
  const tecl_callbacks* messages = nullptr;
};

// The disconnect's wait; tests shorten it (udp_set_disconnect_wait_ms).
std::atomic<int32_t> disconnect_wait_ms{UDP_DISCONNECT_WAIT_MS};

udp_handle* of(void* h) { return static_cast<udp_handle*>(h); }
void take(udp_handle* h) { sys_lock_acquire(h->lock, SYS_INFINITE); }
void give(udp_handle* h) { sys_lock_release(h->lock); }

const char* last_error_text() { return err_text(err_make_code(err_number(err_get_last(ERR_KIND_SOCKET)), ERR_KIND_SOCKET)); }

template <typename... A>
void report(const tecl_callbacks* m, int32_t code, const char* format, A... args) {
  if (m == nullptr || m->event_reporter.function == nullptr) return;
  m->event_reporter.function(m->event_reporter.user_data, code, MSG_SEV_ERROR, "", "", format, args...);
}

// Passes exactly two texts, so a format needs two %s; a caller with one text passes "" as the
// second.
void log_line(const udp_handle* h, const char* format, const char* a, const char* b) {
  if (h->trace_mask != 0 && h->trace != nullptr) h->trace(h->trace_store, format, a, b);
}

// 41507 for a slot called in the wrong state.
int32_t wrong_state(udp_handle* h, const char* api) {
  // Callers give the lock back first, so the reporter runs unlocked here. The 0 is the failure
  // result of most slots; the two counting slots return -1 instead, keeping 0 free for "nothing
  // pending" or "no room".
  report(h->messages, 41507, "api='%s'", api);
  return 0;
}

// Call with the lock held. connected is never cleared once set, so after a successful connect only
// udp_term makes a handle unusable.
int32_t usable(const udp_handle* h) { return h->connected && !h->aborted; }

int64_t cntrl_value(udptrans_session* s, int32_t command, int64_t value) {
  udptrans_cntrl(s, command, &value);
  return value;
}

// Initialised by position: the entries must stay in the member order of transport_methods.
const transport_methods kMethods = {
    "udp",
    udp_create,
    udp_connect,
    udp_get_bio,
    udp_register_incoming_callback,
    udp_get_incoming_pending,
    udp_feign_incoming_event,
    udp_unregister_incoming_callback,
    udp_register_outgoing_callback,
    udp_get_outgoing_send_capacity,
    udp_feign_outgoing_event,
    udp_unregister_outgoing_callback,
    udp_wait_for_events,
    udp_abort_events_wait,
    udp_term,
    udp_cntrl,
    udp_note_activity,
    udp_get_stats,
};

}  // namespace

const transport_methods* udp_transport_methods() { return &kMethods; }

// The handle keeps ownership; the pointer is dead once udp_term has run.
udptrans_session* udp_session(void* handle) { return handle != nullptr ? of(handle)->session : nullptr; }

// Builds the handle step by step; each failure reports one message, undoes the earlier steps and
// returns null. options is read as a udp_server_entry and must name a server. No traffic to the
// server is started here; that is left to udp_connect.
void* udp_create(const char* server, int32_t port, const void* options, int32_t trace_level, tecl_log_function trace,
                 log_store* trace_store, const tecl_callbacks* messages) {
  const auto* entry = static_cast<const udp_server_entry*>(options);
  auto* h = new (std::nothrow) udp_handle;
  if (h == nullptr) {
    report(messages, 41505, "server='%s'", server != nullptr ? server : "");
    return nullptr;
  }
  if (entry == nullptr || entry->server == nullptr) {
    report(messages, 41508, "server='%s'", server != nullptr ? server : "");
    delete h;
    return nullptr;
  }
  h->messages = messages;
  // Level 1 or lower, or no trace function, leaves the mask at 0, and that turns off log_line, the
  // session's trace and the trace write in udp_term.
  if (trace != nullptr && trace_level == 2) h->trace_mask = UDP_TRACE_MASK_LEVEL2;
  if (trace != nullptr && trace_level >= 3) h->trace_mask = UDP_TRACE_MASK_LEVEL3;
  if (h->trace_mask != 0) {
    h->trace = trace;
    h->trace_store = trace_store;
  }
  h->lock = sys_lock_create(0);
  if (h->lock == SYS_NONE) {
    report(messages, 41505, "server='%s'", entry->server);
    delete h;
    return nullptr;
  }
  // Without a server argument the entry's own name is dialled, and udp_connect needs no alias as
  // long as the ports agree too. Names over 255 characters are cut.
  snprintf(h->dial_host, sizeof h->dial_host, "%s", server != nullptr ? server : entry->server);
  h->dial_port = port;
  snprintf(h->server, sizeof h->server, "%s", entry->server);
  h->server_port = entry->port;
  h->remote_cid = entry->remote_cid;
  net_load_host_list(nullptr, 0);
  sockaddr_storage address{};
  const int32_t socket = sock_open_bound(2, 2, 0, 0, 0, reinterpret_cast<sockaddr*>(&address));
  if (socket < 0) {
    log_line(h, "Unable to create a UDP socket for communication with '%s': %s\n", h->server, last_error_text());
    report(messages, 41500, "server='%s' err=%s", h->server, last_error_text());
    sys_lock_destroy(h->lock);
    delete h;
    return nullptr;
  }
  h->session = udptrans_session_create(socket, 1, h->trace_mask != 0 ? h->trace : nullptr, h->trace_store, 1);
  if (h->session == nullptr) {
    log_line(h, "Unable to initialize a UDP session for communication with '%s': %s\n", h->server, last_error_text());
    report(messages, 41501, "server='%s' err=%s", h->server, last_error_text());
    sys_lock_destroy(h->lock);
    delete h;
    return nullptr;
  }
  // A setting of 0 or less sends no command, so the session keeps its own value.
  if (entry->floor > 0) cntrl_value(h->session, UDPTRANS_CNTRL_SET_FLOOR, entry->floor);
  if (entry->ceiling > 0) cntrl_value(h->session, UDPTRANS_CNTRL_SET_CEILING, entry->ceiling);
  if (entry->ip_mtu_size > 0) cntrl_value(h->session, UDPTRANS_CNTRL_SET_IP_MTU, entry->ip_mtu_size);
  return h;
}

// Prepares under the lock, connects without it, then takes it again to record the outcome. Returns
// 1 when the session is up and a connection id exists, else 0. After a failure that is not an
// abort, connected is still 0 and the call may be repeated.
int32_t udp_connect(void* handle, struct sockaddr* local, int32_t timeout_ms) {
  udp_handle* h = of(handle);
  take(h);
  if (h->connected || h->aborted) {
    give(h);
    return wrong_state(h, "udp_connect");
  }
  // local is filled before the connect, so it may be set even when the connect fails. It needs
  // room for the length the session reports.
  if (local != nullptr) {
    sockaddr_storage address{};
    uint32_t length = 0;
    if (udptrans_session_local_address(h->session, &address, &length) == 0) memcpy(local, &address, length);
  }
  cntrl_value(h->session, UDPTRANS_CNTRL_SET_TRACE_MASK, h->trace_mask);
  // Set before the lock is given back, so that udp_note_activity and udp_term can see the connect
  // and cut it short.
  h->connecting = 1;
  // Host names compare without regard to case, but a different port alone also calls for the
  // alias: the same host with ports 700 and 701 counts as two places.
  if (strcasecmp(h->dial_host, h->server) != 0 || h->dial_port != h->server_port) {
    net_address_slot slot{};
    if (net_resolve(h->dial_host, 2, h->dial_port, 2, 2, 100, &slot, 1) < 1) {
      h->connecting = 0;
      report(h->messages, 41509, "server='%s' relay='%s'", h->server, h->dial_host);
      give(h);
      return 0;
    }
    udptrans_alias_entry alias{};
    str_copy(alias.pattern, sizeof alias.pattern, h->server);
    memcpy(&alias.address.storage, &slot, sizeof(sockaddr_in));
    alias.address.length = sizeof(sockaddr_in);
    // Ties the server's name to the dialled IPv4 address, so the session connect below can still
    // ask for the server by name. alias is local to this block, and its address is good only
    // during the call.
    cntrl_value(h->session, UDPTRANS_CNTRL_ADD_ALIAS, static_cast<int64_t>(reinterpret_cast<intptr_t>(&alias)));
  }
  give(h);
  const int32_t rv = udptrans_session_connect(h->session, h->server_port, h->server, nullptr, timeout_ms);
  // Saved at once, because the lock calls and reporting that follow could replace the thread's
  // last error. It is put back for the message text and again just before returning to the caller.
  const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
  take(h);
  h->connecting = 0;
  // Tested before rv, since even a successful connect is void by now. udp_term is waiting for
  // connecting to fall and deletes h soon after the lock is given back, so nothing may touch h
  // past that point.
  if (h->aborted) {
    give(h);
    return 0;
  }
  if (rv != 0) {
    err_set_last(error, ERR_KIND_SOCKET);
    report(h->messages, 41502, "server='%s' port='%d' err=%s", h->server, h->server_port, last_error_text());
    give(h);
    err_set_last(error, ERR_KIND_SOCKET);
    return 0;
  }
  h->cid = udptrans_create(h->session);
  if (h->cid < 0) {
    report(h->messages, 41500, "server='%s' err='%s'", h->server, last_error_text());
    // connected is still 0 here, so udp_term would skip the disconnect; it has to happen now.
    udptrans_session_disconnect(h->session, disconnect_wait_ms.load());
    give(h);
    return 0;
  }
  // Set only once cid is valid, which lets every slot that passes usable() use cid unchecked.
  h->connected = 1;
  give(h);
  return 1;
}

BIO* udp_get_bio(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    wrong_state(h, "udp_get_bio");
    return nullptr;
  }
  // Unlike the session connect, this runs with the lock held, so other slots that take the lock
  // wait until it returns.
  if (udptrans_connect(h->session, h->cid, h->remote_cid) != 0) {
    log_line(h, "Unable to establish UDP connection for communication with '%s': %s\n", h->server, last_error_text());
    report(h->messages, 41504, "server='%s' err=%s", h->server, last_error_text());
    give(h);
    return nullptr;
  }
  BIO* bio = bio_udp_transport_new(h->session, h->cid, 0);
  if (bio != nullptr) udptrans_set_connection_mode(h->session, h->cid, 1);
  give(h);
  return bio;
}

int32_t udp_register_incoming_callback(void* handle, transport_event_callback callback, void* user) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    return wrong_state(h, "udp_register_incoming_callback");
  }
  h->in_cb = callback;
  h->in_user = user;
  // The loop builds its select sets from the callbacks once per pass; without the wake-up, a
  // select already running would not watch for the new callback.
  udptrans_select_interrupt(h->session, &h->interrupt);
  give(h);
  return 1;
}

int32_t udp_get_incoming_pending(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    wrong_state(h, "udp_get_incoming_pending");
    return -1;
  }
  const int32_t n = udptrans_get_connection_pending(h->session, h->cid);
  give(h);
  return n;
}

int32_t udp_feign_incoming_event(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    return wrong_state(h, "udp_feign_incoming_event");
  }
  // A flag, not a count: two feigned events before the loop gets to them give one callback. With
  // no callback registered it stays pending until there is one.
  h->feign_in = 1;
  udptrans_select_interrupt(h->session, &h->interrupt);
  give(h);
  return 1;
}

// Works in any state and wakes nobody: a select in progress keeps its old set, but the loop tests
// in_cb again before calling. A callback already picked up may still run, so its user data must
// outlive it.
int32_t udp_unregister_incoming_callback(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  h->in_cb = nullptr;
  h->in_user = nullptr;
  give(h);
  return 1;
}

int32_t udp_register_outgoing_callback(void* handle, transport_event_callback callback, void* user) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    return wrong_state(h, "udp_register_outgoing_callback");
  }
  h->out_cb = callback;
  h->out_user = user;
  udptrans_select_interrupt(h->session, &h->interrupt);
  give(h);
  return 1;
}

int32_t udp_get_outgoing_send_capacity(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    wrong_state(h, "udp_get_outgoing_send_capacity");
    return -1;
  }
  const int32_t n = udptrans_get_connection_send_capacity(h->session, h->cid);
  give(h);
  return n;
}

int32_t udp_feign_outgoing_event(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    return wrong_state(h, "udp_feign_outgoing_event");
  }
  h->feign_out = 1;
  udptrans_select_interrupt(h->session, &h->interrupt);
  give(h);
  return 1;
}

int32_t udp_unregister_outgoing_callback(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  h->out_cb = nullptr;
  h->out_user = nullptr;
  give(h);
  return 1;
}

// Runs callbacks on the calling thread, without the lock, so they may call the other slots.
// Returns 1 after an abort, termination or select error, and 0 only when the handle is not usable
// at the start.
int32_t udp_wait_for_events(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    return wrong_state(h, "udp_wait_for_events");
  }
  while (!h->abort_wait && !h->aborted) {
    // Feigned events come before the select, which could otherwise block while one is pending.
    // Each goes back to the loop condition, so an abort made inside the callback takes effect at
    // once.
    if (h->feign_in && h->in_cb != nullptr) {
      h->feign_in = 0;
      // Callback and user data are copied as a pair under the lock, because another thread may
      // replace or clear them once it is given back.
      transport_event_callback cb = h->in_cb;
      void* user = h->in_user;
      give(h);
      cb(user, h->cid, nullptr, nullptr);
      take(h);
      continue;
    }
    if (h->feign_out && h->out_cb != nullptr) {
      h->feign_out = 0;
      transport_event_callback cb = h->out_cb;
      void* user = h->out_user;
      give(h);
      cb(user, h->cid, nullptr, nullptr);
      take(h);
      continue;
    }
    uint32_t rd[8] = {};
    uint32_t wr[8] = {};
    // One bit per connection id, all in word 0: id 3 gives 8. This holds for ids 0 to 31 only.
    if (h->in_cb != nullptr) rd[0] = 1u << h->cid;
    if (h->out_cb != nullptr) wr[0] = 1u << h->cid;
    h->waiting = 1;
    udptrans_session* s = h->session;
    give(h);
    int32_t rv;
    if (rd[0] == 0 && wr[0] == 0) {
      // Nothing registered: wait for an interrupt only (a registration or the abort).
      uint32_t none[8] = {};
      rv = udptrans_select(s, none, nullptr, -1, &h->interrupt);
    } else {
      rv = udptrans_select(s, rd[0] != 0 ? rd : nullptr, wr[0] != 0 ? wr : nullptr, -1, &h->interrupt);
    }
    const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
    take(h);
    h->waiting = 0;
    if (rv < 0) {
      err_set_last(error, ERR_KIND_SOCKET);
      log_line(h, "Error return from udptrans_select: %s%s\n", last_error_text(), "");
      report(h->messages, 41506, "err='%s'", last_error_text());
      // One callback is told of the failure, the incoming one if registered, else the outgoing. It
      // gets no error argument; the number was only reported.
      transport_event_callback cb = h->in_cb != nullptr ? h->in_cb : h->out_cb;
      void* user = h->in_cb != nullptr ? h->in_user : h->out_user;
      give(h);
      if (cb != nullptr) cb(user, h->cid, nullptr, nullptr);
      return 1;
    }
    // Back to the top without looking at rd or wr, so that flags and callbacks changed during the
    // select are read afresh.
    if (rv == 1) continue;
    if ((rd[0] & (1u << h->cid)) && h->in_cb != nullptr) {
      transport_event_callback cb = h->in_cb;
      void* user = h->in_user;
      give(h);
      cb(user, h->cid, nullptr, nullptr);
      take(h);
    }
    // out_cb is read after the incoming callback has run, so an unregister made there already
    // counts. An abort made there does not stop this call; it is seen at the next loop test.
    if ((wr[0] & (1u << h->cid)) && h->out_cb != nullptr) {
      transport_event_callback cb = h->out_cb;
      void* user = h->out_user;
      give(h);
      cb(user, h->cid, nullptr, nullptr);
      take(h);
    }
  }
  // Consumed here so that the loop can be entered again after an abort; aborted, by contrast, is
  // permanent.
  h->abort_wait = 0;
  give(h);
  return 1;
}

int32_t udp_abort_events_wait(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (!usable(h)) {
    give(h);
    return wrong_state(h, "udp_abort_events_wait");
  }
  h->abort_wait = 1;
  udptrans_select_interrupt(h->session, &h->interrupt);
  give(h);
  return 1;
}

void udp_term(void* handle) {
  udp_handle* h = of(handle);
  if (h == nullptr) return;
  take(h);
  h->aborted = 1;
  // The interrupt is repeated every 10 ms until the select has returned. The lock must be free
  // during the sleep, as the loop needs it to clear waiting.
  while (h->waiting) {
    udptrans_select_interrupt(h->session, &h->interrupt);
    give(h);
    sys_msleep(10);
    take(h);
  }
  // The connection goes before the session that carries it, and the disconnect before
  // udptrans_term. A handle that never connected has cid -1 and skips both steps.
  if (h->cid >= 0) udptrans_destroy(h->session, h->cid);
  if (h->connected) udptrans_session_disconnect(h->session, disconnect_wait_ms.load());
  if (h->connecting) udptrans_session_cut_connect(h->session);
  // udp_connect still uses the session until it clears connecting, so the session may not be ended
  // before that.
  while (h->connecting) {
    give(h);
    sys_msleep(10);
    take(h);
  }
  if (h->trace_mask != 0) cntrl_value(h->session, UDPTRANS_CNTRL_WRITE_TRACE, 0);
  udptrans_term(h->session);
  h->session = nullptr;
  give(h);
  sys_lock_destroy(h->lock);
  delete h;
}

// Needs no connected session, so the setting can be made before udp_connect.
int32_t udp_cntrl(void* handle, int32_t value) {
  udp_handle* h = of(handle);
  take(h);
  cntrl_value(h->session, UDPTRANS_CNTRL_SET_DISCARD_ON_CLOSE, value);
  give(h);
  return 1;
}

// Cuts short a session connect in progress; at any other time it does nothing.
void udp_note_activity(void* handle) {
  udp_handle* h = of(handle);
  take(h);
  if (h->connecting) udptrans_session_cut_connect(h->session);
  give(h);
}

// Returns 0 and leaves stats unwritten when the handle, stats or session is null or the session
// gives no figures. It needs no completed connect.
int32_t udp_get_stats(void* handle, void* stats) {
  udp_handle* h = of(handle);
  if (h == nullptr || stats == nullptr || h->session == nullptr) return 0;
  udptrans_session_stats s{};
  if (udptrans_get_session_stats(h->session, &s) != 0) return 0;
  auto* out = static_cast<tecl_transport_stats*>(stats);
  out->packets_sent = s.datagrams_sent;
  out->packets_resent = s.datagrams_retransmitted;
  out->packets_acked = s.datagrams_acknowledged;
  out->packets_read = s.datagrams_received;
  out->packets_rejected_dup = s.duplicates;
  out->packets_rejected_left = s.left_of_window;
  out->packets_rejected_right = s.right_of_window;
  out->bytes_sent = s.bytes_sent;
  out->bytes_resent = s.bytes_retransmitted;
  out->bytes_acked = s.bytes_acknowledged;
  out->bytes_read = s.bytes_received;
  return 1;
}

// Shared by all handles and read when a disconnect starts, so one already waiting keeps its old
// time. Zero or less restores the default.
void udp_set_disconnect_wait_ms(int32_t wait_ms) {
  disconnect_wait_ms.store(wait_ms > 0 ? wait_ms : UDP_DISCONNECT_WAIT_MS);
}
