/*
 * Joins the short host name and the user name of the effective user id, lower-cases the result and
 * copies it out if it fits. *size is the capacity on entry, and a null buffer takes the same path
 * as one that is too small.
 */
#include "engine/platform/sys_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"

int32_t sys_get_user_account(char* buffer, uint32_t* size) {
  if (size == nullptr) {
    err_set_last(ERR_WIN_INVALID_PARAMETER, ERR_KIND_WINDOWS);
    return 0;
  }
  // The zero fill and the one byte held back keep the name terminated even if gethostname cuts it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    err_set_last_from_errno(errno, ERR_KIND_WINDOWS);
    return 0;
  }
  if (char* dot = strchr(host, '.')) *dot = '\0';
  passwd pw;
  passwd* found = nullptr;
  char records[4096];
  const int rc = getpwuid_r(geteuid(), &pw, records, sizeof records, &found);
  // getpwuid_r returns its error code directly, and 0 with a null result when the user has no
  // entry, so the two cases map to different errors.
  if (rc != 0 || found == nullptr) {
    err_set_last(rc != 0 ? err_windows_from_errno(rc) : ERR_WIN_NONE_MAPPED, ERR_KIND_WINDOWS);
    return 0;
  }
  // The 2 covers the backslash and the NUL: "pc" and "bob" need 7. The limit of 384 keeps snprintf
  // below its 400 bytes.
  const size_t count = strlen(host) + strlen(pw.pw_name) + 2;
  if (count > 384) {
    *size = static_cast<uint32_t>(2 * count);
    err_set_last(ERR_WIN_INSUFFICIENT_BUFFER, ERR_KIND_WINDOWS);
    return 0;
  }
  char account[400];
  const int n = snprintf(account, sizeof account, "%s\\%s", host, pw.pw_name);
  // ASCII letters alone change, so the bytes of multi-byte UTF-8 characters stay intact.
  for (int i = 0; i < n; ++i) {
    if (account[i] >= 'A' && account[i] <= 'Z') account[i] = static_cast<char>(account[i] - 'A' + 'a');
  }
  if (buffer == nullptr || *size < static_cast<uint32_t>(n) + 1) {
    *size = static_cast<uint32_t>(n) + 1;
    err_set_last(ERR_WIN_INSUFFICIENT_BUFFER, ERR_KIND_WINDOWS);
    return 0;
  }
  memcpy(buffer, account, static_cast<size_t>(n) + 1);
  *size = static_cast<uint32_t>(n);
  return 1;
}
