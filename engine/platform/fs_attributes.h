#pragma once
// Windows file attributes on Linux files, for the file layer's status and attribute operations.
//
// - FS_ATTR_READONLY is the owner write bit: a file without it is read-only. Setting read-only clears
//   every write bit, clearing it adds the owner's.
// - FS_ATTR_DIRECTORY and FS_ATTR_REPARSE_POINT come from the file's type (a symbolic link is a
//   reparse point, and also a directory when it leads to one).
// - The other settable bits (hidden, system, archive, temporary, compressed, offline, not content
//   indexed, encrypted) have no Linux meaning. They are kept in the user extended attribute
//   FS_ATTR_XATTR (eight hexadecimal digits) where the file system has user extended attributes;
//   where it has none, or on a symbolic link (Linux allows none there), they are dropped: writing
//   them succeeds and reading gives them cleared.
// - A file with none of these bits reads as FS_ATTR_NORMAL.
//
// Internal to the file layer. Safe on any thread; the file system orders concurrent writers.

#include <cstdint>
#include <string>

// Name of the extended attribute that holds the attribute bits without a Linux counterpart.
extern const char FS_ATTR_XATTR[];

// The attribute bits kept in FS_ATTR_XATTR of native (not following a final link); 0 when there are
// none or the file system keeps none.
uint32_t fs_stored_attributes(const std::string& native);

// The attributes of an object with Linux mode st_mode (link_to_directory: a symbolic link that leads
// to a directory), including the stored bits of native.
uint32_t fs_attributes_of(uint32_t st_mode, bool link_to_directory, const std::string& native);

// Makes the settable bits of native (links followed) those of attributes; the other bits stay.
// 0, or an engine error number.
int32_t fs_write_attributes(const std::string& native, uint32_t attributes);

// Gives the file open as fd the temporary attribute (a file just created with FS_O_SHORT_LIVED); where
// the file system keeps no extended attributes the bit is dropped.
void fs_mark_short_lived(int fd);
