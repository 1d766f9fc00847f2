#pragma once
// Operations on directory entries of the engine's file layer: access tests, directories, renames,
// deletions, times and attributes, on UTF-8 paths (the _w forms take UTF-16).
//
// None of them changes anything it was not asked to change. In particular (where the Windows file API
// needs the read-only attribute out of the way first, Linux does not):
// - fs_access tests without touching the file: a read-only file counts as writable when the caller
//   may clear its read-only attribute (its owner, or root), as if that had been done for the test.
// - fs_rename replaces an existing file at the new path in one atomic rename: the target stays whole
//   until the new file takes its name, and stays as it was when the rename fails. A directory at the
//   new path is never replaced (17).
// - fs_unlink and fs_rmdir_w leave every attribute as it was when the deletion fails.
//
// fs_access(path, mode) → 0 when path can be opened with the access of mode's low two bits (0 read,
// 1 write, 2 both) and the share bits of mode (FS_O_DENY_READ, FS_O_DENY_WRITE); 1 when it exists but
// another open holds it in a conflicting way (fs_share_lock.h) or it is a running program opened for
// writing; -1 on error. Directories are tested by permission (a directory cannot be opened for
// writing here).
// fs_mkdir(path, mode) creates one directory; the mode is not used (permissions are the default,
// 0777 less the umask); an existing entry fails with 17.
// fs_unlink removes a file or a symbolic link (of any kind); a directory fails with 13.
// fs_rmdir_w removes an empty directory, or a symbolic link to a directory.
// fs_set_times sets the access and modification times (seconds since 1970) of path, links followed;
// the creation time does not change.
// fs_set_attributes: FS_ATTR_NORMAL (0x80) clears every settable bit; any other value replaces the
// settable bits (FS_ATTR_SETTABLE) and keeps the rest (fs_attributes.h).
//
// 0 on success, -1 with the runtime-library last error on failure (fs_error.h). Safe on any thread.

#include <cstdint>

int32_t fs_access(const char* path, int32_t mode);
int32_t fs_access_w(const char16_t* path, int32_t mode);
int32_t fs_mkdir(const char* path, int32_t mode);
int32_t fs_mkdir_w(const char16_t* path, int32_t mode);
int32_t fs_rename(const char* old_path, const char* new_path);
int32_t fs_rename_w(const char16_t* old_path, const char16_t* new_path);
int32_t fs_unlink(const char* path);
int32_t fs_unlink_w(const char16_t* path);
int32_t fs_rmdir_w(const char16_t* path);
int32_t fs_set_times(const char* path, int64_t access_time, int64_t modification_time);
int32_t fs_set_times_w(const char16_t* path, int64_t access_time, int64_t modification_time);
int32_t fs_set_attributes(const char* path, uint32_t attributes);
int32_t fs_set_attributes_w(const char16_t* path, uint32_t attributes);
