// The engine session: creation with every property check, tear-down, locks, states and the small
// setters and getters of the session API.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/log_store.h"
#include "engine/platform/net_local_host.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sev_context.h"
#include "engine/platform/str_lower.h"
#include "engine/platform/str_number.h"
#include "engine/platform/sys_account.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_bandwidth.h"
#include "engine/session/session_broker.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/session_receive.h"
#include "engine/session/tecl_session_internal.h"
#include "engine/transports/chssl.h"

namespace {

// Every session property lives under this prefix, so property() and property_is() take the short
// name: "user" is looked up as "com.tessarin.interactivetransfer.engine.user". Functions that work
// on a table directly, such as session_get_itc_property, need the full name.
constexpr char kPrefix[] = "com.tessarin.interactivetransfer.engine.";
constexpr uint32_t kDefaultFlushLimit = 50;
constexpr uint32_t kMaxFlushLimit = 1000;

// tecl_session_create installs this and nothing_log where the caller left a function null, so
// reporting and logging code can call through the callbacks without testing them first.
int nothing_report(void*, int32_t, int32_t, const char*, const char*, const char*, ...) { return 0; }
int nothing_log(void*, const char*, ...) { return 0; }

std::string full_name(const char* name) { return std::string(kPrefix) + name; }

const char* property(tecl_session* session, const char* name) {
  return prop_get(session->properties, full_name(name).c_str());
}

// A missing property compares as false, the same as a different word. Yes/no options are therefore
// off unless set, and a caller that must tell "missing" from "wrong" has to use property() itself.
// Case is ignored.
bool property_is(tecl_session* session, const char* name, const char* word) {
  const char* value = property(session, name);
  return value != nullptr && strcasecmp(value, word) == 0;
}

// The name only serves the log. With lock tracing on, a "Waiting" line with no "Obtained" line
// after it shows which lock a thread is stuck on, as the wait has no time limit.
void lock_named(tecl_session* session, int32_t lock, const char* name) {
  if (session->lock_trace) SESSION_LOG(session, "Waiting for the session %s lock\n", name);
  if (sys_lock_acquire(lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) {
    SESSION_LOG(session, "The wait for the session %s lock was aborted\n", name);
    return;
  }
  if (session->lock_trace) SESSION_LOG(session, "Obtained the session %s lock\n", name);
}

void unlock_named(tecl_session* session, int32_t lock, const char* name) {
  if (session->lock_trace) SESSION_LOG(session, "Releasing the session %s lock\n", name);
  sys_lock_release(lock);
}

// The log callback's user data is taken to be a log_store. A caller that sets a log function of
// its own must therefore pass either a log_store or null there, because the direct
// log_store_printf calls below use the pointer as one.
log_store* session_log_store(tecl_session* session) { return static_cast<log_store*>(session->callbacks->log.user_data); }

int log_property(void* user, const char* name, const char* value) {
  auto* session = static_cast<tecl_session*>(user);
  const char* shown = prop_log_value(name, value);
  const std::string url_list = full_name("url_list");
  const std::string files = full_name("files");
  // This compares pointers, not texts: the branch is taken only when prop_log_value handed back
  // the value itself. If it substituted another text, the property goes through the ordinary
  // branch, which prints the substitute. Without a log store, url_list and files are not logged at
  // all.
  if (shown == value && (url_list == name || files == name)) {
    if (session_log_store(session) != nullptr) log_store_printf(session_log_store(session), 2, "Property: %s=%s\n", name, value);
  } else {
    SESSION_LOG(session, "Property: %s=%s\n", name, shown);
  }
  return 0;
}

// Reads the newest OpenSSL error and then empties this thread's error queue, so that an old entry
// cannot be mistaken for the cause of a later TLS failure. Call it once per failure and keep the
// text: a second call finds nothing.
std::string tls_error_text() {
  char text[256];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

// Names a server in reports made during creation, before any entry is in use. The result is never
// null, so it can go straight to a "%s".
const char* first_entry_name(tecl_session* session) {
  return session->entry_count > 0 && session->entries[0].name != nullptr ? session->entries[0].name : "";
}

// Creates the directory and every missing one above it; 1 when it exists afterwards.
bool make_directories(tecl_session* session, const char* path) {
  std::string text(path);
  // Each separator, and the end of the text, closes one prefix to create. For "C:\a\b" the
  // prefixes are "C:" (skipped as a bare drive), "C:\a" and "C:\a\b". Starting at 1 keeps a
  // leading separator from producing an empty prefix.
  for (size_t k = 1; k <= text.size(); ++k) {
    if (k < text.size() && text[k] != '\\' && text[k] != '/') continue;
    const std::string prefix = text.substr(0, k);
    if (prefix.empty() || prefix.back() == ':') continue;
    // The result is ignored on purpose: making a folder that already exists fails too. The
    // fs_access check after the loop decides whether the path is there.
    fs_mkdir(prefix.c_str(), 0777);
  }
  if (fs_access(text.c_str(), 0) == 0) return true;
  SESSION_REPORT(session, 30199, 0, "name='%s' err='%s'", path, err_text(err_get_last(1)));
  return false;
}

// Compares the part after the first ':' with "\dev\null", so both "\dev\null" and "C:\dev\null"
// match. The comparison is case-sensitive and expects backslashes, so it has to see the directory
// before any conversion to '/'.
bool is_null_device(const char* directory) {
  char device[16];
  snprintf(device, sizeof device, "%cdev%cnull", '\\', '\\');
  const char* colon = strchr(directory, ':');
  return strcmp(colon != nullptr ? colon + 1 : directory, device) == 0;
}

void replace_backslashes(char* text) {
  for (; *text != '\0'; ++text)
    if (*text == '\\') *text = '/';
}

// The manifest flush limit: TECL_MANIFEST_FLUSH_LIMIT, else manifest.flush_limit of the parameters
// (the process environment while there are none); written back into the caller's table.
void set_flush_limit(tecl_session* session) {
  const std::string name = full_name("manifest.flush_limit");
  // The environment variable wins over the parameter table, and the table is not consulted once
  // the variable exists, even if its text turns out not to be a number.
  const char* text = getenv("TECL_MANIFEST_FLUSH_LIMIT");
  if (text != nullptr) {
    SESSION_LOG(session, "Flush-limit of '%s' for manifest-exchange specified by TECL_MANIFEST_FLUSH_LIMIT envvar.", text);
  } else {
    text = prop_get(session->parameters, name.c_str());
    if (text != nullptr) SESSION_LOG(session, "Flush-limit of '%s' for manifest-exchange found in the ITC parameters.", text);
  }
  uint32_t limit = kDefaultFlushLimit;
  // The default is assigned again because a failed conversion may have touched limit. "abc" gives
  // 50, "200" gives 200, and "5000" is cut to 1000 by the next step.
  if (text != nullptr && str_to_uint32(text, &limit) != 0) limit = kDefaultFlushLimit;
  if (limit > kMaxFlushLimit) limit = kMaxFlushLimit;
  SESSION_LOG(session, "Using '%d' as the flush-limit for manifest-exchange.", static_cast<int>(limit));
  session->manifest_flush_limit = limit;
  const std::string value = std::to_string(limit);
  SESSION_LOG(session, "Assigning flush-limit '%s' to appropriate ITC property.", value.c_str());
  // The effective number is stored, not the text that was found, so a reader of the property sees
  // the same limit the session uses. This changes the table the caller passed to
  // tecl_session_create.
  prop_set(session->properties, name.c_str(), value.c_str());
}

// Whatever is made here is stored in the session at once. The failure returns after that therefore
// free nothing but the BIO, and tear_down releases the context and the certificate.
bool create_tls_context(tecl_session* session) {
  int32_t error = 0;
  session->tls_context = chssl_ctx_new(&error);
  if (session->tls_context == nullptr) {
    const std::string text = tls_error_text();
    SESSION_LOG(session, "Error creating the TLS/SSL context: %s\n", text.c_str());
    SESSION_REPORT(session, 41107, 0, "server='%s' err='%s'", first_entry_name(session), text.c_str());
    return false;
  }
  const char* pem = property(session, "ca_certificate");
  if (pem == nullptr) {
    // A CA certificate is optional: without one the context is used as chssl_ctx_new made it, and
    // creation goes on.
    SESSION_LOG(session, "No CA certificate was specified\n");
    return true;
  }
  BIO* buffer = BIO_new_mem_buf(pem, -1);
  if (buffer == nullptr) {
    SESSION_REPORT(session, 41103, 0, nullptr);
    return false;
  }
  // Only the first certificate of the PEM text is read, so further ones in the same property are
  // not added to the store.
  session->ca_certificate = PEM_read_bio_X509(buffer, nullptr, nullptr, nullptr);
  BIO_free(buffer);
  if (session->ca_certificate == nullptr) {
    ERR_clear_error();
    SESSION_REPORT(session, 41102, 0, nullptr);
    return false;
  }
  // The store takes its own reference to the certificate. The session keeps the one from
  // PEM_read_bio_X509, which is why tear_down calls X509_free as well as SSL_CTX_free.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(session->tls_context), session->ca_certificate) != 1) {
    const std::string text = tls_error_text();
    SESSION_LOG(session, "Error binding the CA certificate to the SSL context: %s\n", text.c_str());
    SESSION_REPORT(session, 41108, 0, "server='%s' err='%s'", first_entry_name(session), text.c_str());
    return false;
  }
  // Starts out empty because a subject without a common name leaves the buffer alone. A longer
  // name is cut to 127 characters, which affects only the log line.
  char common_name[128] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(session->ca_certificate), NID_commonName, common_name,
                            sizeof common_name);
  SESSION_LOG(session, "The CA '%s' certificate is bound to the SSL context\n", common_name);
  return true;
}

// Steps 8 onwards of creation; false when the session must be torn down (the reason was reported).
bool configure(tecl_session* session) {
  session->user = property(session, "user");
  session->password = property(session, "password");
  if (session->user == nullptr || session->password == nullptr) {
    SESSION_REPORT(session, 41109, 0, nullptr);
    return false;
  }
  session->package_id = property(session, "header.packageid");
  // A missing package or session id becomes an empty string here, so later code can use both as
  // text without a null test.
  if (session->package_id == nullptr) session->package_id = "";
  session->package_session_id = property(session, "header.session_id");
  if (session->package_session_id == nullptr) session->package_session_id = "";

  // url_list takes precedence: when it is set, transport and agent_list are not looked at. Without
  // it both of the others are required, and the absence of either ends creation with 41101.
  const char* url_list = property(session, "url_list");
  if (url_list != nullptr) {
    if (session_parse_url_list(session, url_list) != 1) return false;
  } else {
    const char* transport = property(session, "transport");
    const char* agents = property(session, "agent_list");
    if (transport == nullptr || agents == nullptr) {
      SESSION_REPORT(session, 41101, 0, nullptr);
      return false;
    }
    if (session_parse_agent_list(session, agents, transport) != 1) return false;
  }
  // Runs after either parser because it works on the entries they made. A missing allow_udp or
  // allow_http counts as "no".
  session_prune_fallback_entries(session, property_is(session, "allow_udp", "yes"),
                                 property_is(session, "allow_http", "yes"));

  session->udp_port_range = property_is(session, "udp.use_portrange", "yes") ? 1 : 0;

  // The direction has no default: a missing or unknown mode is refused. It must be known before
  // the destination checks below, which differ for sending (0) and receiving (1).
  if (property_is(session, "mode", "send")) {
    session->direction = 0;
  } else if (property_is(session, "mode", "receive")) {
    session->direction = 1;
  } else {
    SESSION_REPORT(session, 41105, 0, nullptr);
    return false;
  }
  // An unknown or missing value quietly becomes 0 (DIR_MODE_PATH), unlike mode and encrypt, where
  // an unknown word ends creation.
  session->dir_handling_mode = property_is(session, "dir_handling_mode", "full")   ? 1
                               : property_is(session, "dir_handling_mode", "flat") ? 2
                                                                                   : 0;
  session->collision_handling = property_is(session, "file_collision_handling", "version") ? 1 : 0;

  const char* encrypt = property(session, "encrypt");
  // Without the property the mode stays at the zero from calloc, which is CH_ENCRYPT_STRONG.
  // Reordering those constants would change the default.
  if (encrypt != nullptr) {
    char word[32];
    // A value of 31 or more characters is cut in the copy, but a text that long cannot equal one
    // of the three words. It is refused, and the report shows the full original.
    strncpy(word, encrypt, 31);
    word[31] = '\0';
    str_to_lower(word, static_cast<int32_t>(strlen(word)));
    if (strcmp(word, "strong") == 0) {
      session->encryption_mode = CH_ENCRYPT_STRONG;
    } else if (strcmp(word, "none") == 0) {
      session->encryption_mode = CH_ENCRYPT_NONE;
    } else if (strcmp(word, "unsigned") == 0) {
      session->encryption_mode = CH_ENCRYPT_UNSIGNED;
    } else {
      SESSION_REPORT(session, 41106, 0, "encrypt='%s'", encrypt);
      return false;
    }
  }

  const char* retries = property(session, "retries");
  session->retries = 4;
  // A bad count is not fatal. A missing property gives 4 retries, "7" gives 7, while "-1" or "x"
  // is reported with severity 1 and gives 0, not the default of 4.
  if (retries != nullptr && (str_to_int32(retries, &session->retries) != 0 || session->retries < 0)) {
    SESSION_REPORT(session, 41125, 1, "retries='%s'", retries);
    session->retries = 0;
  }

  set_flush_limit(session);

  const char* throttle = property(session, "bandwidth_throttle");
  // Handled like retries: a negative or unreadable throttle is reported and becomes 0, and
  // creation continues. 0 is also the value when the property is missing.
  if (throttle != nullptr && (str_to_int32(throttle, &session->bandwidth_limit) != 0 || session->bandwidth_limit < 0)) {
    SESSION_REPORT(session, 60102, 1, nullptr);
    session->bandwidth_limit = 0;
  }

  net_get_local_host_name(session->local_host);
  uint32_t size = sizeof session->local_account;
  if (sys_get_user_account(session->local_account, &size) != 1) session->local_account[0] = '\0';
  session->statistics_period = 1;
  session->events = sev_create_default(1);
  if (session->events == nullptr) return false;
  session->system_type = "windows";

  const char* destination = property(session, "destination_dir");
  if (destination == nullptr) {
    if (session->direction == 1) {
      SESSION_LOG(session, "The destination directory was not found in the configuration properties.\n");
      SESSION_REPORT(session, 41132, 0, nullptr);
      return false;
    }
    // A sender may leave the destination out. "/" is written into the property table and read
    // back, so that the table and the session agree and path_normalize gets a text.
    prop_set(session->properties, full_name("destination_dir").c_str(), "/");
    destination = property(session, "destination_dir");
  }
  path_normalize(destination, session->destination_dir, 0);
  const char* strip = property(session, "strip_target_prefix");
  if (strip != nullptr) path_normalize(strip, session->strip_target_prefix, 0);

  if (session->direction == 1) {
    // The null device is recognised before any folder is made, since make_directories would
    // otherwise try to create "\dev" and "\dev\null" as real folders.
    if (path_is_absolute(session->destination_dir) && is_null_device(session->destination_dir)) {
      session->null_destination = 1;
      SESSION_LOG(session, "The null destination directory was specified\n");
    } else if (!make_directories(session, session->destination_dir)) {
      return false;
    }
    const char* sandbox = property(session, "sandbox");
    path_normalize(sandbox != nullptr ? sandbox : "", session->sandbox_dir, 0);
    replace_backslashes(session->sandbox_dir);
    // The request list is built from the naming settings, so the directory mode, strip prefix and
    // destination have to be in place before this call.
    if (!session_build_requests(session)) return false;
  } else {
    replace_backslashes(session->destination_dir);
  }

  // Comes after the server entries are parsed, because its failure reports name the first entry.
  if (!create_tls_context(session)) return false;
  session->connect_timeout = 15;

  // The client context given to tecl_session_create is handed on as a notify_client_record, so
  // callers must pass a pointer to that type.
  session->notifications = notify_context_create(static_cast<notify_client_record*>(session->client_context),
                                                 session->callbacks, nullptr);
  if (session->notifications == nullptr) {
    SESSION_LOG(session, "Failed to create notification context\n");
    return false;
  }
  session->bandwidth_table = session_bandwidth_table_create("slave_agent", 1);  // none: no broker limits
  notify_set_xml_handler(session_on_xml_message);
  return true;
}

// tecl_session_destroy from its second step on: whatever was made is ended and freed.
void tear_down(tecl_session* session) {
  session_lock_control(session);
  session->terminating = 1;
  if (session->events != nullptr) {
    // Timers are removed while their event context still exists; sev_destroy comes much later,
    // after the channel and the streams have ended.
    if (session->heartbeat_timer != nullptr) sev_deregister_timer(session->events, &session->heartbeat_timer);
    if (session->statistics_timer != nullptr) sev_deregister_timer(session->events, &session->statistics_timer);
  }
  // The pointer is taken out of the session under the lock, so another thread that looks under the
  // lock finds null. The close itself happens after unlocking: channel_close waits for calls still
  // inside connect or logon, and one of those needing the control lock could otherwise never
  // leave.
  tecl_channel* control = session->control_channel;
  session->control_channel = nullptr;
  session_unlock_control(session);
  if (control != nullptr) {
    channel_disable_incoming(control, "Session is terminating");
    channel_close(control);
  }
  session_cleanup_entry(session);
  // Streams end before the data elements and lists are freed. They also end before SSL_CTX_free
  // below, since a channel only borrows the TLS context and needs it for its whole life.
  session_stop_streams(session);
  session_free_data_elements(session);
  session_free_lists(session);

  notify_context_free(session->notifications);
  // A broker "cancel" handled on the notifications thread may have started a cancel thread after the
  // first join; that thread is done with once the notifications thread has ended.
  session_join_cancel_thread(session);
  session_bandwidth_table_free(session->bandwidth_table);
  if (session->ca_certificate != nullptr) X509_free(session->ca_certificate);
  prop_table_free(session->parameters);
  if (session->tls_context != nullptr) SSL_CTX_free(session->tls_context);
  if (session->events != nullptr) sev_destroy(session->events);
  for (const stream_record& stream : session->streams)
    if (stream.event != SYS_NONE) sys_event_destroy(stream.event);
  if (session->element_event != SYS_NONE) sys_event_destroy(session->element_event);
  if (session->connection_event != SYS_NONE) sys_event_destroy(session->connection_event);

  session_free_fallback_entries(session);
  free(session->remote_host);
  // The locks go last, after the steps above that take them or may still have threads using them.
  for (int32_t lock : {session->fallback_lock, session->stats_lock, session->lists_lock, session->data_lock,
                       session->control_lock})
    if (lock != SYS_NONE) sys_lock_destroy(lock);
  free(session);
}

}  // namespace

const char* session_state_name(int32_t state) {
  switch (state) {
    case SESSION_IDLE: return "idle";
    case SESSION_INITIALIZING: return "initializing";
    case SESSION_ACTIVE: return "active";
    case SESSION_WAITING_ACTIVE_COMPLETION: return "waiting active state completion";
    case SESSION_WAITING_AGENT_COMPLETION: return "waiting slave agent completion";
    default: return "unknown";
  }
}

// Prefers the host of the entry in use, then the session's server address, then "". The result is
// never null and points into the session's own data, so it must not be freed.
const char* session_server_name(tecl_session* session) {
  fallback_entry* entry = session->current_entry;
  if (entry != nullptr && entry->server_host != nullptr) return entry->server_host;
  return session->server_address != nullptr ? session->server_address : "";
}

void session_lock_control(tecl_session* session) { lock_named(session, session->control_lock, "control"); }
void session_unlock_control(tecl_session* session) { unlock_named(session, session->control_lock, "control"); }
void session_lock_stats(tecl_session* session) { lock_named(session, session->stats_lock, "stats"); }
void session_unlock_stats(tecl_session* session) { unlock_named(session, session->stats_lock, "stats"); }
void session_lock_data(tecl_session* session) { lock_named(session, session->data_lock, "data"); }
void session_unlock_data(tecl_session* session) { unlock_named(session, session->data_lock, "data"); }
void session_lock_lists(tecl_session* session) { lock_named(session, session->lists_lock, "lists"); }
void session_unlock_lists(tecl_session* session) { unlock_named(session, session->lists_lock, "lists"); }
// The fallback lock bypasses lock_named, so it leaves no lines in the log even when lock tracing
// is on.
void session_lock_fallback(tecl_session* session) { sys_lock_acquire(session->fallback_lock, SYS_INFINITE); }
void session_unlock_fallback(tecl_session* session) { sys_lock_release(session->fallback_lock); }

// The change and its notification happen in one hold of the control lock, so notifications are
// posted in the order in which the states were set. The state number travels inside the pointer
// argument; nothing is allocated for it.
void session_set_state(tecl_session* session, int32_t state) {
  session_lock_control(session);
  session->state = state;
  SESSION_LOG(session, "The session state is now: %s\n", session_state_name(state));
  notify_post(session->notifications, session, reinterpret_cast<void*>(static_cast<intptr_t>(state)),
              NOTIFY_SESSION_STATUS);
  session_unlock_control(session);
}

tecl_session* tecl_session_create(prop_table* properties, const char* session_name, channel_trace_sinks* sinks,
                                  tecl_callbacks* callbacks, void* client_context) {
  // The defaults are written into the caller's own structure, and the session keeps a pointer to
  // it. It must therefore stay valid until the session is destroyed.
  if (callbacks->event_reporter.function == nullptr) callbacks->event_reporter.function = nothing_report;
  if (callbacks->second_reporter.function == nullptr) callbacks->second_reporter.function = nothing_report;
  if (callbacks->log.function == nullptr) callbacks->log.function = nothing_log;
  if (callbacks->verbose_log.function == nullptr) callbacks->verbose_log.function = nothing_log;

  auto* session = static_cast<tecl_session*>(calloc(1, sizeof(tecl_session)));
  if (session == nullptr) {
    // Calls the reporter directly because SESSION_REPORT needs a session, and there is none yet.
    callbacks->event_reporter.function(callbacks->event_reporter.user_data, 41104, 0, "", "", nullptr);
    return nullptr;
  }
  session->callbacks = callbacks;
  // These handles are set to SYS_NONE before anything is created, so tear_down can tell what was
  // made. The stream file handles get -1 for the same purpose, since 0 is a valid descriptor.
  session->connection_event = session->element_event = session->element_thread = SYS_NONE;
  for (int32_t id = 0; id < 2; ++id) {
    stream_record& stream = session->streams[id];
    stream.id = id;
    stream.session = session;
    stream.work_thread = SYS_NONE;
    stream.event = SYS_NONE;
    stream.file_handle = -1;
  }
  session->fallback_lock = sys_lock_create(0);
  session->control_lock = sys_lock_create(0);
  session->data_lock = sys_lock_create(0);
  session->lists_lock = sys_lock_create(0);
  session->stats_lock = sys_lock_create(0);
  session->initial_throttle_pending = 1;
  session->properties = properties;
  session->sinks = sinks;
  session->client_context = client_context;
  if (session_name != nullptr) {
    // Copies at most one byte less than the field holds. The last byte keeps the zero from calloc,
    // so a long name is cut but still terminated.
    strncpy(session->session_name, session_name, sizeof session->session_name - 1);
  }
  session->connection_event = sys_event_create();
  session->element_event = sys_event_create();
  session_default_file_ops(&session->file_ops, nullptr);
  if (session_log_store(session) != nullptr)
    log_store_printf(session_log_store(session), 2, "This SDK version is %s, build %s\n", "1.1", "DevBuild");
  prop_for_each(properties, log_property, session);
  session->streams[0].event = sys_event_create();
  session->streams[1].event = sys_event_create();
  const char* lock_trace = getenv("TECL_LOCK_TRACE");
  session->lock_trace = (lock_trace != nullptr && strcasecmp(lock_trace, "on") == 0) || property_is(session, "locktrace", "on");

  // All locks and events are created first and checked here together. configure() runs only when
  // every one exists, and both kinds of failure share one exit: the session is torn down and null
  // is returned, while the property table stays with the caller.
  const bool made = session->fallback_lock != SYS_NONE && session->control_lock != SYS_NONE &&
                    session->data_lock != SYS_NONE && session->lists_lock != SYS_NONE &&
                    session->stats_lock != SYS_NONE && session->connection_event != SYS_NONE &&
                    session->element_event != SYS_NONE && session->streams[0].event != SYS_NONE &&
                    session->streams[1].event != SYS_NONE;
  if (!made) SESSION_REPORT(session, 41104, 0, nullptr);
  if (!made || !configure(session)) {
    SESSION_LOG(session, "Session being terminated by request\n");
    tear_down(session);
    return nullptr;
  }
  return session;
}

void tecl_session_destroy(tecl_session* session) {
  if (session == nullptr) return;
  SESSION_LOG(session, "Session being terminated by request\n");
  // The join has to come before tear_down starts to dismantle what that thread uses. tear_down
  // joins again later for a cancel thread started in the meantime.
  session_join_cancel_thread(session);  // a cancel thread still uses the session
  tear_down(session);
}

void tecl_session_set_walk_callback(tecl_session* session, tecl_walk_callback callback) {
  if (session != nullptr) session->walk_callback = callback;
}

void tecl_session_set_file_check_callback(tecl_session* session, tecl_file_check_callback callback) {
  if (session != nullptr) session->file_check_callback = callback;
}

void tecl_session_set_file_ops(tecl_session* session, const tecl_file_ops* operations) {
  if (session == nullptr || operations == nullptr) return;
  session_lock_control(session);
  // The table is copied, so the caller's structure need not outlive the call. Outside the idle
  // state the request is ignored without a report, which keeps a running transfer on one set of
  // file operations.
  if (session->state == SESSION_IDLE) session->file_ops = *operations;
  session_unlock_control(session);
}

void* tecl_session_get_client_context(tecl_session* session) {
  return session != nullptr ? session->client_context : nullptr;
}

SSL_CTX* tecl_session_get_ssl_ctx(tecl_session* session) { return session != nullptr ? session->tls_context : nullptr; }

void tecl_session_set_connect_timeout(tecl_session* session, int32_t seconds) {
  if (session == nullptr) return;
  session_lock_control(session);
  // Any negative value becomes -1, and 0 to 14 are raised to 15, the value set at creation: -3
  // gives -1, 5 gives 15, 60 gives 60.
  session->connect_timeout = seconds < 0 ? -1 : seconds < 15 ? 15 : seconds;
  session_unlock_control(session);
}

// Returns null until the session has a parameter table. The name is used as given, with no prefix
// added.
char* session_get_itc_property(tecl_session* session, const char* name) {
  if (session == nullptr || session->parameters == nullptr || name == nullptr) return nullptr;
  return prop_get_copy(session->parameters, name);
}

// name is both input and result and must be a buffer of 1,024 bytes. A null or empty directory, or
// a result over 1,023 characters, leaves it unchanged, and the return value does not show which
// case occurred. A directory of 10 and a name of 20 characters give 31.
char* path_prepend_dir(const char* directory, char* name) {
  if (directory == nullptr) return name;
  const size_t length = strlen(directory);
  if (length < 1 || length > 1022 || length + 1 + strlen(name) >= 1024) return name;
  // The checks above keep directory, "/", name and the terminator within 1024 bytes.
  char joined[1024];
  const size_t name_length = strlen(name);
  memcpy(joined, directory, length);
  joined[length] = '/';
  memcpy(joined + length + 1, name, name_length + 1);
  memcpy(name, joined, length + 1 + name_length + 1);
  return name;
}
