/*
 * Keeps the names and addresses of this machine in two pairs of lists: a load fills the working
 * pair from the host file or by discovery, then swaps it into the published pair that lookups
 * read. The swap happens under the lock, so a reader sees the whole old list or the whole new one.
 * net_host_list_init has to come first, because loads and lookups return 0 while there is no lock.
 * Adding a name and matching one use the same label comparison, so a short name finds its stored
 * qualified form.
 */
#include "engine/platform/net_host_list.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/platform/fs_fopen.h"
#include "engine/platform/net_host_list_internal.h"
#include "engine/platform/net_ntop.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/str_token.h"
#include "engine/platform/sys_lock.h"

namespace net_host_list_detail {

namespace {
// Handle of the engine lock, -1 while there is none. Atomic because it is read before any lock is
// held.
std::atomic<int32_t> g_lock{-1};
}  // namespace

state& get() {
  static state* s = new state;  // lives for the process: term may run while other code still looks
  return *s;
}

// Waits without a time limit; after true, every path out of the caller has to call unlock().
bool lock() {
  const int32_t l = g_lock.load();
  return l >= 0 && sys_lock_acquire(l, SYS_INFINITE) == SYS_WAIT_OBTAINED;
}

void unlock() {
  const int32_t l = g_lock.load();
  if (l >= 0) sys_lock_release(l);
}

int32_t cached_socket(int32_t family) {
  state& s = get();
  // A reference into the state, so the socket opened below is kept for later calls; a slot that is
  // still negative after a failed open is tried again next time.
  int32_t& slot = family == NET_FAMILY_IPV6 ? s.socket6 : s.socket4;
  if (slot < 0) slot = sock_open_for_host(nullptr, family, SOCK_KIND_DATAGRAM, 0, nullptr);
  return slot;
}

bool add_unique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty() || text.size() >= TEXT_LIMIT) return false;
  for (const std::string& entry : list) {
    if (entry == text) return false;
  }
  list.push_back(text);
  return true;
}

void release_sockets() {
  state& s = get();
  if (s.socket4 >= 0) sock_close(s.socket4);
  if (s.socket6 >= 0) sock_close(s.socket6);
  // Back to -1 so that a second call closes nothing twice and cached_socket opens new sockets.
  s.socket4 = s.socket6 = -1;
}

}  // namespace net_host_list_detail

namespace {

using namespace net_host_list_detail;

// Whether text is numeric (IPv4 or IPv6); its standard form in normal when given.
bool numeric_text(const char* text, std::string* normal) {
  unsigned char bytes[16];
  char out[NET_NTOP_MAX];
  if (net_pton(NET_FAMILY_IPV4, text, bytes) == 1) {
    if (normal) *normal = net_ntop(NET_FAMILY_IPV4, bytes, out, sizeof out);
    return true;
  }
  if (net_pton(NET_FAMILY_IPV6, text, bytes) == 1) {
    if (normal) *normal = net_ntop(NET_FAMILY_IPV6, bytes, out, sizeof out);
    return true;
  }
  return false;
}

// a equals the start of b ignoring case, and b ends there or continues with '.'.
bool leading_labels(const char* a, size_t a_length, const std::string& b) {
  // The length test comes first, so b[a_length] stays inside b. With b "build.lan", a "build"
  // matches because b[5] is '.', while "buil" does not because b[4] is 'd'.
  if (a_length > b.size() || strncasecmp(a, b.c_str(), a_length) != 0) return false;
  return a_length == b.size() || b[a_length] == '.';
}

// Reads the host file into the working lists; lines end at the first line without a line feed.
void read_host_file(const char* path) {
  std::FILE* file = fs_fopen(path, "r");
  if (file == nullptr) return;
  state& s = get();
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const size_t length = std::strlen(line);
    // This also stops at a line too long for the buffer, since fgets then returns a piece without
    // its line feed. Entries from earlier lines are kept.
    if (length == 0 || line[length - 1] != '\n') break;
    int32_t position = 0;
    for (;;) {
      int32_t token_length = 0;
      int32_t kind = 0;
      const char* token =
          str_next_token(line, &position, STR_TOK_BLANKS | STR_TOK_DQUOTE | STR_TOK_SQUOTE, &token_length, &kind);
      if (token == nullptr || token[0] == '#') break;
      char text[TEXT_LIMIT];
      int32_t size = sizeof text;
      // A token that is refused or comes out empty is dropped alone; the rest of the line is still
      // read.
      if (str_copy_token(token, token_length, kind, text, &size) != 1 || size == 0) continue;
      if (numeric_text(text, nullptr)) {
        add_unique(s.work_addresses, text);
      } else {
        net_host_list_add_name(text);
      }
    }
  }
  std::fclose(file);
}

}  // namespace

int32_t net_host_list_init() {
  if (g_lock.load() >= 0) return 1;
  const int32_t l = sys_lock_create(0);
  if (l < 0) return 0;
  int32_t expected = -1;
  // Two threads may each have created a lock; the one that loses the exchange destroys its own,
  // and both go on with the winner's.
  if (!g_lock.compare_exchange_strong(expected, l)) sys_lock_destroy(l);
  return 1;
}

void net_host_list_term() {
  if (lock()) {
    // The state object outlives this call, so lists, flags and port go back to their starting
    // values for a later net_host_list_init.
    state& s = get();
    s.names.clear();
    s.addresses.clear();
    s.work_names.clear();
    s.work_addresses.clear();
    s.loaded = 0;
    s.broadcasts.clear();
    s.broadcasts_built = 0;
    s.targets_fixed = 0;
    s.netbios_port = 137;
    release_sockets();
    unlock();
  }
  // The exchange hands the handle to one caller only, so two calls cannot both destroy it.
  const int32_t l = g_lock.exchange(-1);
  if (l >= 0) sys_lock_destroy(l);
}

int32_t net_host_list_lock() { return g_lock.load(); }

int32_t net_host_list_add_name(const char* name) {
  if (name == nullptr) return 0;
  const size_t length = std::strlen(name);
  if (length == 0 || length >= TEXT_LIMIT) return 0;
  state& s = get();
  for (std::string& entry : s.work_names) {
    // An entry that is a proper prefix of the new name before a '.': upgrade it to the longer form.
    if (entry.size() < length && strncasecmp(entry.c_str(), name, entry.size()) == 0 && name[entry.size()] == '.') {
      // Replaced in place: a first name stays first, and the DNS step of discovery queries the
      // first name.
      entry = name;
      return 1;
    }
    if (leading_labels(name, length, entry)) return 0;
  }
  std::string lower(name);
  for (char& c : lower) {
    // Only ASCII letters are changed, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  s.work_names.push_back(lower);
  return 1;
}

int32_t net_load_host_list(const char* file, int32_t force) {
  if (!lock()) return 0;
  state& s = get();
  // Tested under the lock, so when several threads ask for the first load, one builds the list and
  // the others find it loaded.
  if (!force && s.loaded) {
    unlock();
    return 1;
  }
  s.work_names.clear();
  s.work_addresses.clear();
  if (file != nullptr) read_host_file(file);
  // One usable name or address from the file is enough to prevent discovery; the two sources are
  // not merged.
  if (s.work_names.empty() && s.work_addresses.empty()) net_host_list_discover();
  s.names.swap(s.work_names);
  s.addresses.swap(s.work_addresses);
  s.work_names.clear();
  s.work_addresses.clear();
  // Set even when both lists came out empty, so unforced calls do not repeat the discovery.
  s.loaded = 1;
  unlock();
  return 1;
}

int32_t net_is_local_host(const char* text) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length == 0 || length >= TEXT_LIMIT) return 0;
  // Answered before the lock is taken, so it holds even without net_host_list_init.
  if (std::strcmp(text, "*") == 0) return 1;
  if (!lock()) return 0;
  const state& s = get();
  int32_t found = 0;
  std::string normal;
  if (numeric_text(text, &normal)) {
    for (const std::string& entry : s.addresses) {
      if (entry == normal) found = 1;
    }
  } else {
    for (const std::string& entry : s.names) {
      // Only the published name may be the longer one: "build" finds a published "build.lan", but
      // "build.lan" does not find a published "build".
      if (leading_labels(text, length, entry)) found = 1;
    }
  }
  unlock();
  return found;
}

int32_t net_host_list_published(char (*names)[128], int32_t name_capacity, int32_t* name_count,
                                char (*addresses)[128], int32_t address_capacity, int32_t* address_count) {
  if (!lock()) return 0;
  const state& s = get();
  int32_t n = 0;
  for (const std::string& entry : s.names) {
    // Counting goes on past the capacity: with room for 2 and 5 names stored, 2 are copied and 5
    // is reported. Null arrays therefore just give the sizes.
    if (names != nullptr && n < name_capacity) std::snprintf(names[n], 128, "%s", entry.c_str());
    ++n;
  }
  if (name_count) *name_count = n;
  n = 0;
  for (const std::string& entry : s.addresses) {
    if (addresses != nullptr && n < address_capacity) std::snprintf(addresses[n], 128, "%s", entry.c_str());
    ++n;
  }
  if (address_count) *address_count = n;
  unlock();
  return 1;
}
