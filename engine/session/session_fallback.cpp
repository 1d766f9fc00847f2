// Fallback entries: built from url_list or from transport and agent_list, pruned by allow_udp and
// allow_http, and cleaned up after each connection attempt.

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/str_lookup.h"
#include "engine/platform/str_lower.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// Builds and maintains a growable array of fallback entries, where an entry owns its name and an
// array of items that point back to it. The entries come from parsing a URL list or from an agent
// list with a transport word, and are then pruned by the protocols allowed. Since growing or
// closing a gap in the array moves entries, the back pointers are rewritten after such changes.
// Once an attempt is over, cleanup joins the connector threads of the current entry and closes
// their channels, leaving the items idle for another attempt.
void copy_host(char* destination, const char* source) {
  strncpy(destination, source, SESSION_HOST_SIZE - 1);
  destination[SESSION_HOST_SIZE - 1] = '\0';
}

// Entries hold back pointers into the array: set them again after it moves.
void relink_items(tecl_session* session) {
  for (int32_t e = 0; e < session->entry_count; ++e)
    for (int32_t i = 0; i < session->entries[e].item_count; ++i) {
      session->entries[e].items[i].entry = &session->entries[e];
      session->entries[e].items[i].session = session;
    }
}

fallback_entry* append_entry(tecl_session* session) {
  // The count rises only after realloc succeeds, so a failure leaves the old array and its count
  // intact.
  auto* grown = static_cast<fallback_entry*>(realloc(session->entries, sizeof(fallback_entry) * (session->entry_count + 1)));
  if (grown == nullptr) return nullptr;
  session->entries = grown;
  // Runs before the count is raised, because the new slot is still uninitialised and its
  // item_count must not be read.
  relink_items(session);
  fallback_entry* entry = &grown[session->entry_count++];
  memset(entry, 0, sizeof *entry);
  return entry;
}

// Adds a zeroed item with no thread. Growing items may move them, so a fallback_item pointer
// obtained earlier must not be used after this call.
bool append_item(tecl_session* session, fallback_entry* entry, const char* target, const char* address, int32_t port) {
  auto* grown = static_cast<fallback_item*>(realloc(entry->items, sizeof(fallback_item) * (entry->item_count + 1)));
  if (grown == nullptr) return false;
  entry->items = grown;
  fallback_item* item = &grown[entry->item_count++];
  memset(item, 0, sizeof *item);
  item->session = session;
  item->entry = entry;
  // Set explicitly after the memset, because session_cleanup_entry compares with SYS_NONE to
  // decide whether there is a thread to join.
  item->thread = SYS_NONE;
  copy_host(item->target_host, target);
  copy_host(item->connect_address, address);
  item->port = port;
  return true;
}

bool append_name(fallback_entry* entry, const char* host) {
  const size_t old_length = entry->name != nullptr ? strlen(entry->name) : 0;
  // The two extra bytes are the separating blank and the terminator: adding "b" to "a" needs 1 + 1
  // + 2 = 4 bytes for "a b".
  auto* name = static_cast<char*>(realloc(entry->name, old_length + strlen(host) + 2));
  if (name == nullptr) return false;
  if (old_length == 0) {
    strcpy(name, host);
  } else {
    name[old_length] = ' ';
    strcpy(name + old_length + 1, host);
  }
  entry->name = name;
  return true;
}

void free_entry(fallback_entry* entry) {
  free(entry->name);
  free(entry->items);
}

void remove_entry(tecl_session* session, int32_t index) {
  free_entry(&session->entries[index]);
  // Closes the gap: removing index 1 of 3 moves one entry down, and removing the last moves none.
  // The moved entries keep their names and items, so the removed one must be freed first.
  memmove(&session->entries[index], &session->entries[index + 1],
          sizeof(fallback_entry) * (session->entry_count - index - 1));
  --session->entry_count;
  relink_items(session);
}

// Matching is exact and case-sensitive. An unlisted scheme is not an error here; it yields the
// pending kind.
int32_t kind_of_scheme(const char* scheme) {
  if (strcmp(scheme, "cvtcp") == 0) return FALLBACK_KIND_TCP;
  if (strcmp(scheme, "cvwan") == 0) return FALLBACK_KIND_UDP;
  if (strcmp(scheme, "http") == 0) return FALLBACK_KIND_HTTP;
  return FALLBACK_KIND_PENDING;
}

// Removes the entries of one kind but keeps the list from becoming empty: the last remaining entry
// is converted to TCP instead. With two UDP entries and nothing else, the first is removed and the
// second becomes TCP.
void prune_kind(tecl_session* session, int32_t kind, const char* word) {
  for (int32_t e = 0; e < session->entry_count;) {
    fallback_entry* entry = &session->entries[e];
    if (entry->kind != kind) {
      ++e;
      continue;
    }
    if (session->entry_count > 1) {
      SESSION_LOG(session, "Purging %s fallback entry for %s\n", word, entry->name != nullptr ? entry->name : "");
      remove_entry(session, e);
      // The index stays where it is, because the next entry has just moved into this slot.
      continue;
    }
    SESSION_LOG(session, "Converting %s fallback entry for %s to TCP\n", word, entry->name != nullptr ? entry->name : "");
    entry->kind = FALLBACK_KIND_TCP;
    // An HTTP entry's port would not suit the TCP kind, so it is replaced by the default. A
    // converted UDP entry keeps its ports.
    if (kind == FALLBACK_KIND_HTTP)
      for (int32_t i = 0; i < entry->item_count; ++i) entry->items[i].port = SESSION_DEFAULT_PORT;
    ++e;
  }
}

}  // namespace

const char* session_kind_word(int32_t kind) {
  switch (kind) {
    case FALLBACK_KIND_TCP: return "TCP";
    case FALLBACK_KIND_UDP: return "UDP";
    case FALLBACK_KIND_HTTP: return "HTTP";
    default: return "unknown";
  }
}

// Adds an entry with a single item whose host serves as both target and connect address. The
// returned pointer is valid until the array next grows or shrinks.
fallback_entry* session_add_fallback_entry(tecl_session* session, const char* host, int32_t kind) {
  fallback_entry* entry = append_entry(session);
  if (entry == nullptr) return nullptr;
  entry->kind = kind;
  if (!append_name(entry, host) || !append_item(session, entry, host, host, SESSION_DEFAULT_PORT)) {
    free_entry(entry);
    // The failed entry is the last in the array, so lowering the count is enough to drop it.
    --session->entry_count;
    return nullptr;
  }
  return entry;
}

// A line of the text becomes one entry, and the pieces between '|' become its items. Returns 1 if
// at least one URL was read. On an error, entries built so far stay in the session until
// session_free_fallback_entries.
int32_t session_parse_url_list(tecl_session* session, const char* text) {
  std::string copy(text);
  int32_t items = 0;
  size_t line_start = 0;
  // The bound includes size() so that the last line needs no newline. For "a\nb" the starts are 0
  // and 2, and the next one, 4, ends the loop.
  while (line_start <= copy.size()) {
    size_t line_end = copy.find('\n', line_start);
    if (line_end == std::string::npos) line_end = copy.size();
    std::string line;
    for (size_t k = line_start; k < line_end; ++k)
      if (copy[k] != '\r') line += copy[k];
    line_start = line_end + 1;
    if (line.empty()) continue;
    fallback_entry* entry = append_entry(session);
    if (entry == nullptr) {
      SESSION_REPORT(session, 41103, 0, nullptr);
      return 0;
    }
    size_t piece_start = 0;
    while (piece_start <= line.size()) {
      size_t piece_end = line.find('|', piece_start);
      if (piece_end == std::string::npos) piece_end = line.size();
      const std::string url = line.substr(piece_start, piece_end - piece_start);
      piece_start = piece_end + 1;
      if (url.empty()) continue;
      char scheme[16];
      char target[128];
      char relay[128];
      int32_t port = 0;
      if (url_parse(url.c_str(), scheme, target, relay, &port) != 0) {
        SESSION_REPORT(session, 9023, 0, "currentUrl='%s'", url.c_str());
        return 0;
      }
      // Without '@' the host is both; with one, the target is before it and the relay dialled.
      const char* address = relay[0] != '\0' ? relay : target;
      if (!append_name(entry, target) || !append_item(session, entry, target, address, port)) {
        SESSION_REPORT(session, 41103, 0, nullptr);
        return 0;
      }
      // Set for each URL, so on a line with mixed schemes the last one decides the kind of the
      // entry.
      entry->kind = kind_of_scheme(scheme);
      ++items;
    }
  }
  relink_items(session);
  return items > 0 ? 1 : 0;
}

// Turns one agent text into one entry, or into two for "udp_then_tcp", with UDP placed before TCP.
// The transport word is compared in lower case, so "UDP" works too.
int32_t session_parse_agent_list(tecl_session* session, const char* agent_list, const char* transport) {
  char word[32];
  strncpy(word, transport, 31);
  // strncpy writes no terminator when transport has 31 characters or more.
  word[31] = '\0';
  str_to_lower(word, static_cast<int32_t>(strlen(word)));
  int32_t first_kind;
  bool then_tcp = false;
  if (strcmp(word, "udp_then_tcp") == 0) {
    first_kind = FALLBACK_KIND_UDP;
    then_tcp = true;
  } else if (strcmp(word, "tcp") == 0) {
    first_kind = FALLBACK_KIND_TCP;
  } else if (strcmp(word, "udp") == 0) {
    first_kind = FALLBACK_KIND_UDP;
  } else {
    SESSION_REPORT(session, 9021, 0, "transportProtocol='%s'", word);
    return 0;
  }
  const size_t length = strlen(agent_list);
  if (length == 0 || length > 127) {
    SESSION_REPORT(session, 9022, 0, "agentList='%s'", agent_list);
    return 0;
  }
  if (session_add_fallback_entry(session, agent_list, first_kind) == nullptr ||
      (then_tcp && session_add_fallback_entry(session, agent_list, FALLBACK_KIND_TCP) == nullptr)) {
    SESSION_REPORT(session, 6163, 0, nullptr);
    return 0;
  }
  relink_items(session);
  return 1;
}

// UDP goes first. With one UDP and one HTTP entry and neither allowed, the UDP entry is removed
// and the HTTP entry, now alone, becomes TCP on the default port.
void session_prune_fallback_entries(tecl_session* session, bool allow_udp, bool allow_http) {
  if (!allow_udp) prune_kind(session, FALLBACK_KIND_UDP, "UDP");
  if (!allow_http) prune_kind(session, FALLBACK_KIND_HTTP, "HTTP");
  relink_items(session);
}

void session_free_fallback_entries(tecl_session* session) {
  for (int32_t e = 0; e < session->entry_count; ++e) free_entry(&session->entries[e]);
  free(session->entries);
  session->entries = nullptr;
  session->entry_count = 0;
  session->current_entry = nullptr;
}

// Ends the current attempt and returns with no current entry. The caller must not hold a lock that
// a connector thread needs in order to finish, since the join has no time limit.
void session_cleanup_entry(tecl_session* session) {
  session_lock_fallback(session);
  fallback_entry* entry = session->current_entry;
  if (entry == nullptr || session->cleanup_in_progress) {
    session_unlock_fallback(session);
    return;
  }
  const char* word = session_kind_word(entry->kind);
  SESSION_LOG(session, "Starting cleanup of fallback entry %d, protocol %s\n", session->attempt_counter, word);
  // The fallback lock is released during the joins below; this flag makes a second caller return
  // instead of joining the same threads.
  session->cleanup_in_progress = 1;
  for (int32_t i = 0; i < entry->item_count; ++i) {
    fallback_item* item = &entry->items[i];
    if (item->thread != SYS_NONE) {
      // Never close a channel its connector thread still uses: cut the connect short, join, then close.
      if (item->channel != nullptr) channel_abort_connect(item->channel);
      const int32_t thread = item->thread;
      // Joining with the lock held would deadlock with a connector thread that needs the lock to
      // finish.
      session_unlock_fallback(session);
      SESSION_LOG(session, "Waiting for the termination of the %s connector thread\n", item->target_host);
      sys_thread_join(thread, nullptr, SYS_INFINITE);
      SESSION_LOG(session, "The wait for the termination of the %s connector thread is complete\n", item->target_host);
      session_lock_fallback(session);
      item->thread = SYS_NONE;
    }
    // Tested again after the join, because the thread may have changed the channel while the lock
    // was free.
    if (item->channel != nullptr) {
      channel_close(item->channel);
      item->channel = nullptr;
    }
    item->status = ADDRESS_IDLE;
  }
  SESSION_LOG(session, "Finished cleanup of fallback entry %d, protocol %s\n", session->attempt_counter, word);
  session->current_entry = nullptr;
  session->cleanup_in_progress = 0;
  session_unlock_fallback(session);
}
