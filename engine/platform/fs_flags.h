#pragma once
// Engine open flags, file attributes and stat mode bits: the numbers every caller of the file layer and
// of a tecl_file_ops table passes and reads. The values are the designed ones (the low open flags have
// the values of the Windows runtime library's), not Linux's.

#include <cstdint>

// Engine open flags (the flags argument of fs_open and of the open entry of tecl_file_ops).
enum : int32_t {
  FS_O_RDONLY = 0x0,
  FS_O_WRONLY = 0x1,
  FS_O_RDWR = 0x2,
  FS_O_ACCMODE = 0x3,              // the access value; 3 is invalid
  FS_O_APPEND = 0x8,
  FS_O_RANDOM = 0x10,              // random access hint
  FS_O_SEQUENTIAL = 0x20,          // sequential access hint; not with FS_O_RANDOM
  FS_O_TEMPORARY = 0x40,           // deleted when closed
  FS_O_NOINHERIT = 0x80,           // not inherited by child processes (always so on this platform)
  FS_O_CREAT = 0x100,              // create; the permission mode argument is present
  FS_O_TRUNC = 0x200,
  FS_O_EXCL = 0x400,
  FS_O_SHORT_LIVED = 0x1000,       // created with the temporary attribute
  FS_O_TEXT = 0x4000,
  FS_O_BINARY = 0x8000,
  FS_O_RAW_DIRECTORY = 0x100000,   // raw import of a directory
  FS_O_RAW = 0x200000,             // raw encrypted form; needs exactly one stream bit
  FS_O_WRITE_STREAM = 0x400000,    // backup write, or raw import
  FS_O_READ_STREAM = 0x800000,     // backup read, or raw export; not with FS_O_WRITE_STREAM
  FS_O_BACKUP_SEMANTICS = 0x1000000,
  FS_O_UNBUFFERED = 0x2000000,
  FS_O_DENY_WRITE = 0x20000000,    // other opens may not write
  FS_O_DENY_READ = 0x40000000,     // other opens may not read
};

// Windows file attributes, as fs_stat_record and fs_set_attributes carry them.
enum : uint32_t {
  FS_ATTR_READONLY = 0x1,
  FS_ATTR_HIDDEN = 0x2,
  FS_ATTR_SYSTEM = 0x4,
  FS_ATTR_DIRECTORY = 0x10,
  FS_ATTR_ARCHIVE = 0x20,
  FS_ATTR_NORMAL = 0x80,
  FS_ATTR_TEMPORARY = 0x100,
  FS_ATTR_REPARSE_POINT = 0x400,
  FS_ATTR_COMPRESSED = 0x800,
  FS_ATTR_OFFLINE = 0x1000,
  FS_ATTR_NOT_CONTENT_INDEXED = 0x2000,
  FS_ATTR_ENCRYPTED = 0x4000,
  // The bits the layer writes; every other bit of a file is kept as it is.
  FS_ATTR_SETTABLE = 0x7927,
};

// Mode bits of fs_stat_record.
enum : uint16_t {
  FS_MODE_TYPE = 0xF000,
  FS_MODE_DIRECTORY = 0x4000,
  FS_MODE_REGULAR = 0x8000,
  FS_MODE_SYMLINK = 0xA000,
  FS_MODE_READ = 0x100,
  FS_MODE_WRITE = 0x80,
  FS_MODE_EXEC = 0x40,
};
