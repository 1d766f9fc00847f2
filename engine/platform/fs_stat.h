#pragma once
// File status of the engine's file layer: the fs_stat_record that fs_stat, fs_lstat, the stat entry of
// tecl_file_ops and the directory walk fill.
//
// The record is filled whole:
// - mode: type 0x4000 directory, 0x8000 anything else, 0xA000 a symbolic link (fs_lstat only); 0x100
//   always, 0x80 unless the file is read-only, 0x40 for directories and for names ending (any case) in
//   ".exe", ".com", ".cmd", ".bat" or ".dll"; each permission bit is copied to the two lower groups.
//   A symbolic link gets its type bits only.
// - drive: -1 (this platform has no drive letters).
// - size: bytes of a file; 0 for a directory and for a symbolic link itself.
// - access, modification and creation time: seconds since 1970 UTC; a time before 1970 gives 0. The
//   creation time is the file system's birth time where it records one, else the earlier of the
//   modification and change times.
// - attributes: the Windows attributes of fs_attributes.h.
// - reserved fields: 0.
// Status comes from the entry itself (statx and, for the attributes without a Linux counterpart, one
// extended-attribute read) without opening the file.
//
// fs_stat follows symbolic links to what they finally lead to and describes that, named as it is
// there (a link "x.exe" to "tool" has no execute bit); a link that leads nowhere fails with 2.
// fs_lstat describes a link itself.
//
// Failures return -1 with the runtime-library last error: 22 for a null or empty path or no record,
// 38 for a path too long, 2 for a missing entry, 13 for a denied search. Safe on any thread.

#include <cstdint>
#include <string>

struct fs_stat_record {
  uint16_t mode;
  uint16_t reserved0;
  int32_t drive;
  int64_t reserved1;
  double size;
  int64_t access_time;
  int64_t modification_time;
  int64_t creation_time;
  int64_t reserved2;
  uint32_t attributes;
};

int32_t fs_stat(const char* path, fs_stat_record* record);
int32_t fs_lstat(const char* path, fs_stat_record* record);
int32_t fs_stat_w(const char16_t* path, fs_stat_record* record);
int32_t fs_lstat_w(const char16_t* path, fs_stat_record* record);

// Type and execute bits for attributes and the entry's name (UTF-16; the extension after its last
// '.'): the type bits and 0x40 of mode are replaced.
uint16_t fs_mode_from_attributes(uint16_t mode, uint32_t attributes, const char16_t* name);

// Internal to the file layer and the walk: the status of the entry `name` of the directory open as
// dirfd (or a path with AT_FDCWD), not following a final link; native is the entry's whole Linux path.
// 0, or an engine error number. With identity given, the entry's device and inode go there.
struct fs_identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const fs_identity& other) const { return device == other.device && inode == other.inode; }
};
int32_t fs_lstat_at(int dirfd, const char* name, const std::string& native, fs_stat_record* record,
                    fs_identity* identity = nullptr);
// The status of native: with follow, of what its links finally lead to. 0, or an engine error number.
int32_t fs_stat_native(const std::string& native, bool follow, fs_stat_record* record);
