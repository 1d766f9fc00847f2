/*
 * Sorts a path into an entry kind by its lstat mode; any lstat failure, denied access included,
 * counts as missing.
 */
#include "autodelivery/DeliverableEntry.h"

#include <sys/stat.h>

EntryKind entryKind(const fileops::FilePath& path) {
  struct stat st {};
  if (::lstat(path.getUtf8String().c_str(), &st) != 0) return EntryKind::missing;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}
