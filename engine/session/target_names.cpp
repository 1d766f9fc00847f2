/*
 * Turns source paths into the names that files get on the target side, and checks or adjusts those
 * names before files are written. session_build_request_list splits the files text into entries
 * and names each through session_manifest_target_name, while session_walk_target_name derives
 * names for entries found below a folder from the name of that folder. Both apply the settings in
 * session_naming: directory mode, strip prefix, replacement name and subfolder. On the receiving
 * side, other functions number clashing names, refuse names that leave the destination, and create
 * parent folders. Path buffers are expected to hold PATH_BUFFER_SIZE bytes, and longer copied text
 * is cut.
 */
#include "engine/session/target_names.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_files.h"

namespace {

// The longest text that fits a PATH_BUFFER_SIZE buffer together with its terminator.
constexpr size_t kMaxName = PATH_BUFFER_SIZE - 1;

void naming_log(const session_naming* naming, const char* format, ...) __attribute__((format(printf, 2, 3)));
void naming_log(const session_naming* naming, const char* format, ...) {
  if (naming->log == nullptr || naming->log->log.function == nullptr) return;
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // The finished text is passed as an argument to "%s", so a percent sign in a file name is not
  // read as a format. Messages are cut at 4095 characters.
  naming->log->log.function(naming->log->log.user_data, "%s", text);
}

// The do-while makes the macro a single statement, usable in an if without braces. The message
// arguments are evaluated only when a reporter is set, and naming is evaluated several times, so
// it should have no side effects.
#define NAMING_REPORT(naming, code, ...)                                                                  \
  do {                                                                                                  \
    if ((naming)->log != nullptr && (naming)->log->event_reporter.function != nullptr)                   \
      (naming)->log->event_reporter.function((naming)->log->event_reporter.user_data, (code), 0, "", "", \
                                             __VA_ARGS__);                                             \
  } while (0)

bool is_separator(char c) { return c == '\\' || c == '/'; }

// memmove allows text to lie inside out. At most kMaxName characters are kept, and the result is
// terminated.
void copy_text(char* out, const char* text) {
  const size_t n = strnlen(text, kMaxName);
  memmove(out, text, n);
  out[n] = '\0';
}

// The length of the prefix when path begins with it (any case) at a component boundary, else -1.
int32_t prefix_match(const char* prefix, const char* path) {
  if (prefix == nullptr || prefix[0] == '\0') return -1;
  const size_t n = strlen(prefix);
  if (strlen(path) < n || strncasecmp(path, prefix, n) != 0) return -1;
  // "C\data" matches "C\data\a.txt" with 6 but not "C\database\a.txt", where the next character is
  // "b". A prefix that itself ends in a separator needs no further one behind it.
  if (path[n] != '\0' && !is_separator(path[n]) && !is_separator(prefix[n - 1])) return -1;
  return static_cast<int32_t>(n);
}

// The text of path after a matched prefix and one separator.
const char* after_prefix(const char* path, int32_t n) {
  // A path equal to the prefix gives an empty string, which session_walk_target_name treats as a
  // root without a name of its own.
  const char* rest = path + n;
  if (is_separator(*rest)) ++rest;
  return rest;
}

// Applies target_file_name and subfolder to name (in place).
void apply_name_options(const session_naming* naming, char* name) {
  char stripped[PATH_BUFFER_SIZE];
  // target_file_name replaces the whole name, folders included. The subfolder comes second and so
  // goes in front of whichever name results.
  if (naming->target_file_name != nullptr && path_strip_slashes(stripped, naming->target_file_name) == 0) {
    path_normalize(stripped, name, 1);
  }
  if (naming->subfolder != nullptr && path_strip_slashes(stripped, naming->subfolder) == 0) {
    // The count includes the slash: "sub" and "a.txt" need 3 + 1 + 5 = 9. If the joined name would
    // exceed kMaxName, name stays without the subfolder.
    const size_t joined = strlen(stripped) + 1 + strlen(name);
    if (joined <= kMaxName) {
      char result[PATH_BUFFER_SIZE * 2 + 2];
      snprintf(result, sizeof result, "%s/%s", stripped, name);
      copy_text(name, result);
    }
  }
}

// out must already hold a terminated string. Text that does not fit is cut at kMaxName.
void append(char* out, const char* text) {
  const size_t used = strlen(out);
  if (used >= kMaxName) return;
  const size_t n = strnlen(text, kMaxName - used);
  memcpy(out + used, text, n);
  out[used + n] = '\0';
}

int32_t stat_target(const session_naming* naming, const char* path, fs_stat_record* record) {
  // A stat function supplied in file_ops takes the place of fs_stat; callers rely on 0 meaning
  // that the path exists.
  if (naming->file_ops != nullptr && naming->file_ops->stat != nullptr)
    return naming->file_ops->stat(naming->file_ops->context, path, record);
  return fs_stat(path, record);
}

}  // namespace

int32_t session_dir_handling_mode(const char* value) {
  // A missing or unknown value falls back to DIR_MODE_PATH, and the comparison is case-sensitive.
  if (value == nullptr) return DIR_MODE_PATH;
  if (strcmp(value, "full") == 0) return DIR_MODE_FULL;
  if (strcmp(value, "flat") == 0) return DIR_MODE_FLAT;
  return DIR_MODE_PATH;
}

// The name is built in a local buffer and copied at the end, so out may be the same buffer as
// path, and it stays unchanged when null is returned.
char* session_manifest_target_name(const session_naming* naming, const char* path, char* out) {
  if (path == nullptr) return nullptr;
  char name[PATH_BUFFER_SIZE];
  if (naming->dir_handling_mode == DIR_MODE_FULL) {
    if (!path_is_absolute(path)) return nullptr;
    // The colon is dropped: "C:\data\a.txt" becomes "C\data\a.txt". A path with two leading
    // separators loses one of them, and other absolute forms get no name.
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
      name[0] = path[0];
      name[1] = '\0';
      append(name, path + 2);
    } else if (is_separator(path[0]) && is_separator(path[1])) {
      copy_text(name, path + 1);
    } else {
      return nullptr;
    }
  } else {
    const int32_t n = prefix_match(naming->strip_target_prefix, path);
    if (n >= 0) {
      copy_text(name, after_prefix(path, n));
    } else {
      if (naming->strip_target_prefix != nullptr && naming->strip_target_prefix[0] != '\0')
        naming_log(naming, "Strip target prefix %s is not part of path for file %s", naming->strip_target_prefix, path);
      // Without a matching prefix only the last component remains, so "C\data\a.txt" gives
      // "a.txt". Only a backslash counts here; a path without one gets no name.
      const char* base = strrchr(path, '\\');
      if (base == nullptr) return nullptr;
      copy_text(name, base + 1);
    }
  }
  apply_name_options(naming, name);
  copy_text(out, name);
  return out;
}

char* session_walk_target_name(const session_naming* naming, const char* walk_root, const char* entry, char* out) {
  // In these two modes an entry is named from its own path alone, and walk_root plays no part.
  if (naming->dir_handling_mode == DIR_MODE_FULL || naming->dir_handling_mode == DIR_MODE_FLAT)
    return session_manifest_target_name(naming, entry, out);
  if (naming->dir_handling_mode != DIR_MODE_PATH) return nullptr;
  char name[PATH_BUFFER_SIZE];
  // The root is named first and the entry's relative part is added to it. Where the root gets no
  // name by the usual rule, target_file_name or the root path itself serves instead.
  if (session_manifest_target_name(naming, walk_root, name) == nullptr) {
    char stripped[PATH_BUFFER_SIZE];
    if (naming->target_file_name != nullptr && path_strip_slashes(stripped, naming->target_file_name) == 0) {
      path_normalize(stripped, name, 1);
    } else {
      copy_text(name, walk_root);
    }
    // The copy has target_file_name cleared, so only the subfolder is applied and the name chosen
    // above is not replaced.
    session_naming subfolder_only = *naming;
    subfolder_only.target_file_name = nullptr;
    apply_name_options(&subfolder_only, name);
  }
  path_normalize(name, name, 1);
  const int32_t n = prefix_match(naming->strip_target_prefix, entry);
  if (n >= 0) {
    // Strip prefix "C\data" leaves root "C\data" with an empty name, so entry "C\data\x\a.txt"
    // becomes "x\a.txt". With prefix "C" the root is named "data", and the relative part "x\a.txt"
    // is joined to it.
    if (name[0] == '\0') {
      copy_text(name, after_prefix(entry, n));
    } else {
      const size_t root = strlen(walk_root);
      // An entry that is the root itself, or does not begin with it, has an empty relative part
      // and keeps the root's name.
      const char* relative = strncasecmp(entry, walk_root, root) == 0 ? after_prefix(entry, static_cast<int32_t>(root)) : "";
      if (relative[0] != '\0') {
        char joined[PATH_BUFFER_SIZE * 2 + 2];
        snprintf(joined, sizeof joined, "%s/%s", name, relative);
        copy_text(name, joined);
      }
    }
  } else {
    if (naming->strip_target_prefix != nullptr && naming->strip_target_prefix[0] != '\0')
      naming_log(naming, "Strip target prefix %s is not part of path for file %s\n", naming->strip_target_prefix, entry);
    const size_t root = strlen(walk_root);
    // The appended text still begins with its separator, so none is added: "data" and "\x\a.txt"
    // give "data\x\a.txt".
    if (strlen(entry) > root && strncmp(entry, walk_root, root) == 0) append(name, entry + root);
  }
  copy_text(out, name);
  return out;
}

int32_t session_names_equivalent(const char* received, const char* requested) {
  if (received == nullptr || requested == nullptr) return 0;
  if (strcasecmp(received, requested) == 0) return 1;
  if (strlen(received) != strlen(requested)) return 0;
  for (size_t i = 0; received[i] != '\0'; ++i) {
    if (received[i] == requested[i]) continue;
    // The exchange works in one direction: received "a_b.txt" answers requested "a:b.txt", but not
    // the reverse. Letter case is ignored only by the full comparison above; in this loop a
    // difference in case fails.
    if (strchr(" \"*:<>?|", requested[i]) != nullptr && requested[i] != '\0' && received[i] == '_') continue;
    return 0;
  }
  return 1;
}

// The list takes over the entry, which must come from the malloc family because
// session_free_request_list frees it.
void session_append_request(request_list* list, request_entry* entry) {
  entry->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = entry;
  } else {
    list->head = entry;
  }
  list->tail = entry;
  ++list->count;
}

void session_free_request_list(request_list* list) {
  request_entry* entry = list->head;
  while (entry != nullptr) {
    // next is read before the entry is freed. The reset at the end lets the list be used again.
    request_entry* next = entry->next;
    free(entry->unique_name);
    free(entry);
    entry = next;
  }
  list->head = list->tail = nullptr;
  list->count = 0;
}

int32_t session_build_request_list(const session_naming* naming, const char* files_text, request_list* list) {
  const char* text = files_text;
  char raw[PATH_BUFFER_SIZE];
  for (;;) {
    // Set anew in each pass, because the call receives the buffer size here and leaves the entry's
    // length in its place.
    int32_t length = PATH_BUFFER_SIZE;
    text = prop_next_files_entry(text, raw, &length);
    if (text == nullptr) break;
    if (length == 0) continue;
    auto* entry = static_cast<request_entry*>(calloc(1, sizeof(request_entry)));
    // Entries added so far remain in the list, so the caller still has to free it after a 0.
    if (entry == nullptr) return 0;
    char normal[PATH_BUFFER_SIZE];
    path_normalize(raw, normal, 1);
    const bool drive = ((normal[0] >= 'A' && normal[0] <= 'Z') || (normal[0] >= 'a' && normal[0] <= 'z')) && normal[1] == ':';
    if (!path_is_absolute(normal)) {
      copy_text(entry->source, normal);
    } else if (drive) {
      // Sources are stored without the colon, as "C\data\a.txt" for "C:\data\a.txt"; other
      // absolute paths lose their first separator instead.
      entry->source[0] = normal[0];
      entry->source[1] = '\0';
      append(entry->source, normal + 2);
    } else {
      copy_text(entry->source, normal + 1);
    }
    // An entry that gets no target name stays in the list with an empty one.
    if (session_manifest_target_name(naming, entry->source, entry->target) == nullptr) entry->target[0] = '\0';
    session_append_request(list, entry);
  }
  return 1;
}

// Reduces path to its last component and numbers it until no other matched entry uses it: if
// "report.txt" is taken, "report (1).txt" is tried next. The returned number is 0 when the plain
// name was free.
int32_t session_flat_unique_name(request_list* list, request_entry* entry, char* path) {
  const char* slash = strrchr(path, '\\');
  char base[PATH_BUFFER_SIZE];
  copy_text(base, slash != nullptr ? slash + 1 : path);
  char* dot = strrchr(base, '.');
  const char* extension = nullptr;
  if (dot != nullptr) {
    *dot = '\0';
    extension = dot + 1;
  }
  char candidate[PATH_BUFFER_SIZE * 2 + 32];
  int32_t i = 0;
  for (;;) {
    if (i == 0) {
      // Without an extension the format has a single %s, and printf functions ignore surplus
      // arguments, so the null extension is not read.
      snprintf(candidate, sizeof candidate, extension != nullptr ? "%s.%s" : "%s", base, extension);
    } else if (extension != nullptr) {
      snprintf(candidate, sizeof candidate, "%s (%d).%s", base, i, extension);
    } else {
      snprintf(candidate, sizeof candidate, "%s (%d)", base, i);
    }
    bool taken = false;
    for (request_entry* e = list->head; e != nullptr && !taken; e = e->next) {
      // Entries not yet matched do not reserve a name, and the entry being named does not clash
      // with itself.
      if (e == entry || e->matched == 0) continue;
      taken = strcasecmp(e->target, candidate) == 0 || (e->unique_name != nullptr && strcasecmp(e->unique_name, candidate) == 0);
    }
    if (!taken) break;
    ++i;
  }
  if (entry != nullptr && i > 0) {
    free(entry->unique_name);
    entry->unique_name = strdup(candidate);
  }
  copy_text(path, candidate);
  return i;
}

int32_t session_versioned_name(const session_naming* naming, manifest_item* item, char* path) {
  if (naming->versioning == 0 || item == nullptr || item->attributes == nullptr) return 0;
  if ((item->attributes->mode & ITEM_MODE_TYPE) != ITEM_MODE_FILE) return 0;
  const size_t skip = naming->destination_dir != nullptr ? strlen(naming->destination_dir) : 0;
  if (strlen(path) < skip) return 0;
  char folder[PATH_BUFFER_SIZE];
  char base[PATH_BUFFER_SIZE];
  const char* slash = strrchr(path + skip, '\\');
  // Handles a destination that ends in a backslash: with "D:\in\" and "D:\in\a.txt" nothing after
  // position 6 is a separator, so the one at position 5 is used. The folder is "D:\in", as it is
  // for a destination without the final backslash.
  if (slash == nullptr) slash = skip > 0 && path[skip - 1] == '\\' ? path + skip - 1 : nullptr;
  if (slash == nullptr) return 0;
  const size_t folder_length = static_cast<size_t>(slash - path);
  memcpy(folder, path, folder_length);
  folder[folder_length] = '\0';
  copy_text(base, slash + 1);
  char* dot = strrchr(base, '.');
  const char* extension = nullptr;
  if (dot != nullptr) {
    *dot = '\0';
    extension = dot + 1;
  }
  char numbered[PATH_BUFFER_SIZE * 2 + 32];
  char candidate[PATH_BUFFER_SIZE * 4];
  fs_stat_record status{};
  snprintf(candidate, sizeof candidate, "%s", path);
  if (stat_target(naming, candidate, &status) != 0) return 0;
  int32_t i = 0;
  for (;;) {
    // A file of the same size and modification time is taken as the same version, and its name is
    // reused. If "a.txt" differs but "a (1).txt" agrees, the result is 1; if that differs too and
    // "a (2).txt" does not exist, it is 2.
    if ((status.mode & ITEM_MODE_TYPE) == ITEM_MODE_FILE && status.size == item->attributes->size &&
        static_cast<uint64_t>(status.modification_time) == item->attributes->modify_time)
      break;
    ++i;
    if (extension != nullptr) {
      snprintf(numbered, sizeof numbered, "%s (%d).%s", base, i, extension);
    } else {
      snprintf(numbered, sizeof numbered, "%s (%d)", base, i);
    }
    snprintf(candidate, sizeof candidate, "%s%c%s", folder, '\\', numbered);
    if (stat_target(naming, candidate, &status) != 0) break;
  }
  // With i at 0 the existing file already agrees and path stands. A numbered path that is too long
  // also returns 0 and leaves path unchanged.
  if (i == 0 || strlen(candidate) > kMaxName) return 0;
  // The item receives only the numbered file name, without the folder. path is changed after this
  // succeeds, so a return of -1 leaves it as it was.
  if (manifest_item_set_text(&item->attributes->target_name, numbered) != 0) return -1;
  copy_text(path, candidate);
  return i;
}

int32_t session_check_received_name(const session_naming* naming, const char* name, const char* path) {
  bool refused = name == nullptr || path == nullptr;
  for (const char* at = name; !refused && at != nullptr && *at != '\0';) {
    const char* end = at;
    while (*end != '\0' && !is_separator(*end)) ++end;
    const size_t n = static_cast<size_t>(end - at);
    // Whole components are compared: "a/../b" is refused, while "a..b" passes this test. Empty
    // components pass too.
    if ((n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) refused = true;
    at = *end != '\0' ? end + 1 : end;
  }
  if (!refused && naming->destination_dir != nullptr && naming->destination_dir[0] != '\0' &&
      fs_path_is_inside(naming->destination_dir, path) == 0)
    refused = true;
  if (!refused) return 1;
  naming_log(naming, "Refusing file '%s': its name leaves the destination folder\n", name != nullptr ? name : "");
  NAMING_REPORT(naming, 41124, "file='%s'", name != nullptr ? name : "");
  return 0;
}

int32_t session_make_parent_dirs(const session_naming* naming, const char* path) {
  char copy[PATH_BUFFER_SIZE];
  path_normalize(path, copy, 1);
  const char* last = strrchr(copy, '\\');
  if (last == nullptr || last == copy) return 1;
  size_t root = 0;
  // root is the offset of the first part that may be created: 3 for "C:\a\f.txt", 12 for
  // "\\srv\share\a\f.txt". The drive, server and share themselves are not created.
  if (((copy[0] >= 'A' && copy[0] <= 'Z') || (copy[0] >= 'a' && copy[0] <= 'z')) && copy[1] == ':') {
    root = copy[2] == '\\' ? 3 : 2;
  } else if (copy[0] == '\\' && copy[1] == '\\') {
    const char* server_end = strchr(copy + 2, '\\');
    const char* share_end = server_end != nullptr ? strchr(server_end + 1, '\\') : nullptr;
    if (server_end == nullptr || server_end[1] == '\0') {
      NAMING_REPORT(naming, 41124, "file='%s'", path);
      return 0;
    }
    root = share_end != nullptr ? static_cast<size_t>(share_end - copy) + 1 : strlen(copy);
  } else if (copy[0] == '\\') {
    root = 1;
  }
  if (static_cast<size_t>(last - copy) < root) return 1;
  // For "C:\a\b\f.txt" root is 3 and last is at 6, so the passes stop at offsets 4 and 6 and
  // handle "C:\a" and then "C:\a\b".
  for (size_t at = root; at < static_cast<size_t>(last - copy); ++at) {
    // Each folder from the first below the root to the parent of the last component.
    const char* end = strchr(copy + at, '\\');
    if (end == nullptr || end > last) break;
    at = static_cast<size_t>(end - copy);
    if (at <= root) continue;
    copy[at] = '\0';
    fs_stat_record status{};
    const int32_t found = stat_target(naming, copy, &status);
    if (found == 0 && (status.mode & ITEM_MODE_TYPE) != ITEM_MODE_DIR) {
      NAMING_REPORT(naming, 30199, "name='%s' err='%s'", copy, err_text(err_make_code(ERR_RT_ENOTDIR, ERR_KIND_RUNTIME)));
      return 0;
    }
    if (found != 0 && fs_mkdir(copy, 0700) != 0) {
      const int32_t error = err_get_last(ERR_KIND_RUNTIME);
      // The folder may have been created by someone else between the stat and fs_mkdir, so an
      // "already exists" error is not a failure.
      if (err_number(error) != ERR_RT_EEXIST) {
        NAMING_REPORT(naming, 30199, "name='%s' err='%s'", copy, err_text(error));
        return 0;
      }
    }
    // Puts the separator back, so that the next pass sees the full path down to the deeper folder.
    copy[at] = '\\';
  }
  return 1;
}

char* path_companion_name(const char* path, const char* prefix, char* out) {
  char result[PATH_BUFFER_SIZE * 2];
  const char* slash = strrchr(path, '\\');
  if (slash == nullptr) {
    snprintf(result, sizeof result, "%s%s", prefix, path);
  } else {
    // The precision includes the backslash, so "D:\in\a.txt" with prefix "tmp_" gives
    // "D:\in\tmp_a.txt". Building in result first allows out to be the same buffer as path.
    snprintf(result, sizeof result, "%.*s%s%s", static_cast<int>(slash - path + 1), path, prefix, slash + 1);
  }
  copy_text(out, result);
  return out;
}
