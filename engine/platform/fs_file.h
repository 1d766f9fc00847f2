#pragma once
// Engine descriptors: opening, reading, writing, positioning, truncating and closing files on UTF-8
// paths (the _w forms take UTF-16). The default entries of tecl_file_ops are these functions.
//
// fs_open(path, flags, mode): flags are the engine open flags of fs_flags.h; mode (a permission mode,
// read only when FS_O_CREAT is set) applies to a file the open creates, less the process's umask, and
// a mode without the owner write bit 0x80 (0200) creates a read-only file. The result is an engine
// descriptor 0..1023 (fs_fd_table.h) or -1.
// - Creation: neither create nor truncate opens an existing file (exclusive alone changes nothing);
//   create alone opens or creates; truncate without create truncates an existing file; create and
//   truncate without exclusive creates or truncates; create and exclusive creates a new file only.
// - A read-only file (no owner write bit) is never opened for writing or truncated, not even by root:
//   13, as for a read-only file on Windows. A directory cannot be opened as a file: 13.
// - Share modes: FS_O_DENY_READ and FS_O_DENY_WRITE deny other opens reading or writing; an open that
//   conflicts with another open's access or deny bits fails with 170 (busy). See fs_share_lock.h.
//   Truncation happens only after the share check, so a refused open changes nothing.
// - FS_O_APPEND appends; FS_O_RANDOM and FS_O_SEQUENTIAL become posix_fadvise hints; FS_O_TEMPORARY
//   removes the file when the descriptor is closed (if the name still leads to the same file);
//   FS_O_SHORT_LIVED gives a created file the temporary attribute. Every descriptor is close-on-exec,
//   so FS_O_NOINHERIT is always in force. FS_O_UNBUFFERED is not applied: Linux's direct I/O has
//   alignment rules of its own per file system, and the page cache does no harm to correctness.
// - Text and binary mode are the same here: Linux's line end is '\n', so no translation is made
//   (the default translation mode of the process is binary).
// - Invalid flags fail with 22: access value 3, FS_O_RANDOM with FS_O_SEQUENTIAL, and the stream-bit
//   rules of fs_stream_modes.h; valid stream and backup modes fail with 40 (not implemented).
// - All 1024 engine descriptors in use: 24. A failed open leaves no descriptor and no slot in use.
//
// fs_read returns the bytes read, 0 at the end of the data, -1 on error. fs_write writes the whole
// buffer (a write of length 0 returns 0 at once) and returns its length, or -1; after -1 part of the
// buffer may have been written. fs_seek positions at an absolute offset and returns it; with a digest
// context and a positive offset it first reads forward from the current position towards the offset
// in 32768-byte pieces, feeding every byte read to the digest, and returns the offset without seeking
// when it got there by reading (at the end of the file it seeks to the offset). A negative offset: 22.
// fs_truncate positions at the size and makes the file end there. fs_close closes the descriptor
// (above 1023: 22; not open: 9). Offsets and sizes are doubles, exact up to 2^53.
//
// Every failure leaves the runtime-library last error (fs_error.h). A descriptor is used by one thread
// at a time, like any descriptor; different descriptors may be used on different threads at once.

#include <openssl/types.h>

#include <cstdint>
#include <string>

int32_t fs_open(const char* path, int32_t flags, ...);
int32_t fs_open_w(const char16_t* path, int32_t flags, ...);
int32_t fs_read(int32_t fd, void* buffer, int32_t length);
int32_t fs_write(int32_t fd, const void* buffer, int32_t length);
double fs_seek(int32_t fd, double offset, EVP_MD_CTX* digest);
int32_t fs_truncate(int32_t fd, double size);
int32_t fs_close(int32_t fd);

// Internal to the file layer: opens the Linux path native as fs_open describes (flags already
// checked), without a slot. 0 with os_fd set (the descriptor is blocking), or an engine error number.
int32_t fs_open_native(const std::string& native, int32_t flags, uint32_t mode, int& os_fd);
// Internal: the open-flag checks of fs_open. 0, or an engine error number.
int32_t fs_open_flags_check(int32_t flags);
