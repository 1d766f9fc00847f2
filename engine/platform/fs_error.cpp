/*
 * Turns a Linux errno into a Windows code and that into a runtime-library number, then records it
 * as the thread's last error. The table is searched first, then two ranges, then a fixed offset is
 * added, so no code goes without a number.
 */
#include "engine/platform/fs_error.h"

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"

namespace {

struct windows_pair {
  int32_t windows_code;
  int32_t number;
};

// Windows error -> runtime-library number, in the runtime library's order.
constexpr windows_pair kTable[] = {
    {1, 22},   {2, 2},     {3, 2},     {4, 24},     {5, 13},     {6, 9},      {7, 12},   {8, 12},
    {9, 12},   {10, 7},    {11, 8},    {12, 22},    {13, 22},    {15, 2},     {16, 13},  {17, 18},
    {18, 2},   {32, 170},  {33, 170},  {53, 2},     {65, 13},    {67, 2},     {80, 17},  {82, 13},
    {83, 13},  {87, 22},   {89, 11},   {108, 13},   {109, 32},   {112, 28},   {114, 9},  {128, 10},
    {129, 10}, {130, 9},   {131, 22},  {132, 13},   {145, 41},   {158, 13},   {161, 2},  {164, 11},
    {167, 170}, {170, 170}, {183, 17}, {206, 2},    {215, 11},   {1816, 12},  {1300, 1}, {120, 40},
};

}  // namespace

int32_t err_from_windows(int32_t windows_code) {
  // The table must be searched before the ranges: 32 and 33 lie within 19 to 36 but give 170, not
  // 13. It is not sorted (120 comes last), so the scan has to be linear.
  for (const windows_pair& pair : kTable) {
    if (pair.windows_code == windows_code) return pair.number;
  }
  if (windows_code >= 188 && windows_code <= 202) return 8;
  if (windows_code >= 19 && windows_code <= 36) return 13;
  // An unlisted code stays recognisable: 1000 gives 101000.
  return windows_code + ERR_RT_WINDOWS_BASE;
}

int32_t fs_error_from_errno(int linux_errno) { return err_from_windows(err_windows_from_errno(linux_errno)); }

int32_t fs_fail(int32_t number) {
  err_set_last(number, ERR_KIND_RUNTIME);
  return -1;
}

int32_t fs_fail_errno(int linux_errno) { return fs_fail(fs_error_from_errno(linux_errno)); }
