#pragma once
// Errors of the engine's file layer.
//
// Every failing fs_ operation leaves its reason as the calling thread's last error of the runtime
// library's kind (err_code.h): a number of the runtime library's numbering, produced from a Windows
// error code by err_from_windows. At the Linux boundary errno first becomes the Windows code that the
// file API would have given (err_windows_from_errno), so the numbers callers see are the designed
// ones: a missing file 2, access denied or a directory opened as a file 13, a file that exists 17,
// disk full 28, a folder not empty 41, and 170 for a busy resource (a sharing or lock violation).
//
// Pure functions apart from the per-thread last error; safe on any thread.

#include <cstdint>

// The runtime-library number of a Windows error code. Codes outside the table: 188 to 202 give 8,
// 19 to 36 give 13, any other code gives the code plus 100000.
int32_t err_from_windows(int32_t windows_code);

// The runtime-library number of a Linux errno, through the Windows code the file API would report.
int32_t fs_error_from_errno(int linux_errno);

// Records number as the runtime-library last error and returns -1 (the file layer's failure result).
int32_t fs_fail(int32_t number);

// fs_fail(fs_error_from_errno(linux_errno)).
int32_t fs_fail_errno(int linux_errno);
