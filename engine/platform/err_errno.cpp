/*
 * Translates between Linux errno values and the engine's three numberings by searching constant
 * tables of pairs. The forward functions take the errno of a failed call and fall back to a
 * general number; the reverse ones lead from an engine number back to an errno, which err_text
 * uses to find a system text. getaddrinfo results have their own switch, as they are not errno
 * values. err_set_last_from_errno joins a forward look-up to the thread's last-error cell in
 * err_code.cpp. The tables are searched from the top in both directions, so the order of their
 * rows matters.
 */
#include "engine/platform/err_errno.h"

#include <netdb.h>

#include <cerrno>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"

namespace {

// One table row. Several errno values may share a number, but each errno needs only one row, since
// a second one would not be reached. Names that Linux gives the same value, such as EAGAIN and
// EWOULDBLOCK, are covered by a single row.
struct errno_pair {
  int linux_errno;
  int32_t number;
};

// Socket boundary. EPIPE (sending on a connection the peer has closed) is Winsock's WSAECONNRESET.
constexpr errno_pair socket_table[] = {
    {EINTR, ERR_WSAEINTR},
    {EBADF, ERR_WSAEBADF},
    {EACCES, ERR_WSAEACCES},
    {EPERM, ERR_WSAEACCES},
    {EFAULT, ERR_WSAEFAULT},
    {EINVAL, ERR_WSAEINVAL},
    {EMFILE, ERR_WSAEMFILE},
    {ENFILE, ERR_WSAEMFILE},
    {EAGAIN, ERR_WSAEWOULDBLOCK},
    {EINPROGRESS, ERR_WSAEINPROGRESS},
    {EALREADY, ERR_WSAEALREADY},
    {ENOTSOCK, ERR_WSAENOTSOCK},
    {EDESTADDRREQ, ERR_WSAEDESTADDRREQ},
    {EMSGSIZE, ERR_WSAEMSGSIZE},
    {EPROTOTYPE, ERR_WSAEPROTOTYPE},
    {ENOPROTOOPT, ERR_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, ERR_WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, ERR_WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, ERR_WSAEOPNOTSUPP},
    {EPFNOSUPPORT, ERR_WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, ERR_WSAEAFNOSUPPORT},
    {EADDRINUSE, ERR_WSAEADDRINUSE},
    {EADDRNOTAVAIL, ERR_WSAEADDRNOTAVAIL},
    {ENETDOWN, ERR_WSAENETDOWN},
    {ENETUNREACH, ERR_WSAENETUNREACH},
    {ENETRESET, ERR_WSAENETRESET},
    {ECONNABORTED, ERR_WSAECONNABORTED},
    {ECONNRESET, ERR_WSAECONNRESET},
    {EPIPE, ERR_WSAECONNRESET},
    {ENOBUFS, ERR_WSAENOBUFS},
    {ENOMEM, ERR_WSAENOBUFS},
    {EISCONN, ERR_WSAEISCONN},
    {ENOTCONN, ERR_WSAENOTCONN},
    {ESHUTDOWN, ERR_WSAESHUTDOWN},
    {ETOOMANYREFS, ERR_WSAETOOMANYREFS},
    {ETIMEDOUT, ERR_WSAETIMEDOUT},
    {ECONNREFUSED, ERR_WSAECONNREFUSED},
    {ELOOP, ERR_WSAELOOP},
    {ENAMETOOLONG, ERR_WSAENAMETOOLONG},
    {EHOSTDOWN, ERR_WSAEHOSTDOWN},
    {EHOSTUNREACH, ERR_WSAEHOSTUNREACH},
    {ENOTEMPTY, ERR_WSAENOTEMPTY},
    {EUSERS, ERR_WSAEUSERS},
    {EDQUOT, ERR_WSAEDQUOT},
    {ESTALE, ERR_WSAESTALE},
    {EREMOTE, ERR_WSAEREMOTE},
};

// File boundary: the runtime library's numbering. Linux-only conditions take the nearest meaning.
constexpr errno_pair runtime_table[] = {
    {EPERM, ERR_RT_EPERM},
    {ENOENT, ERR_RT_ENOENT},
    {ESRCH, ERR_RT_ESRCH},
    {EINTR, ERR_RT_EINTR},
    {EIO, ERR_RT_EIO},
    {ENXIO, ERR_RT_ENXIO},
    {E2BIG, ERR_RT_E2BIG},
    {ENOEXEC, ERR_RT_ENOEXEC},
    {EBADF, ERR_RT_EBADF},
    {ECHILD, ERR_RT_ECHILD},
    {EAGAIN, ERR_RT_EAGAIN},
    {ENOMEM, ERR_RT_ENOMEM},
    {EACCES, ERR_RT_EACCES},
    {EFAULT, ERR_RT_EFAULT},
    {EBUSY, ERR_RT_EBUSY},
    {EEXIST, ERR_RT_EEXIST},
    {EXDEV, ERR_RT_EXDEV},
    {ENODEV, ERR_RT_ENODEV},
    {ENOTDIR, ERR_RT_ENOTDIR},
    {EISDIR, ERR_RT_EISDIR},
    {EINVAL, ERR_RT_EINVAL},
    {ENFILE, ERR_RT_ENFILE},
    {EMFILE, ERR_RT_EMFILE},
    {ENOTTY, ERR_RT_ENOTTY},
    {ETXTBSY, ERR_RT_ETXTBSY},
    {EFBIG, ERR_RT_EFBIG},
    {ENOSPC, ERR_RT_ENOSPC},
    {EDQUOT, ERR_RT_ENOSPC},
    {ESPIPE, ERR_RT_ESPIPE},
    {EROFS, ERR_RT_EROFS},
    {EMLINK, ERR_RT_EMLINK},
    {EPIPE, ERR_RT_EPIPE},
    {EDOM, ERR_RT_EDOM},
    {ERANGE, ERR_RT_ERANGE},
    {EDEADLK, ERR_RT_EDEADLK},
    {ENAMETOOLONG, ERR_RT_ENAMETOOLONG},
    {ENOLCK, ERR_RT_ENOLCK},
    {ENOSYS, ERR_RT_ENOSYS},
    {ENOTEMPTY, ERR_RT_ENOTEMPTY},
    {EILSEQ, ERR_RT_EILSEQ},
    {EADDRINUSE, ERR_RT_EADDRINUSE},
    {EADDRNOTAVAIL, ERR_RT_EADDRNOTAVAIL},
    {EAFNOSUPPORT, ERR_RT_EAFNOSUPPORT},
    {EALREADY, ERR_RT_EALREADY},
    {EBADMSG, ERR_RT_EBADMSG},
    {ECANCELED, ERR_RT_ECANCELED},
    {ECONNABORTED, ERR_RT_ECONNABORTED},
    {ECONNREFUSED, ERR_RT_ECONNREFUSED},
    {ECONNRESET, ERR_RT_ECONNRESET},
    {EDESTADDRREQ, ERR_RT_EDESTADDRREQ},
    {EHOSTUNREACH, ERR_RT_EHOSTUNREACH},
    {EIDRM, ERR_RT_EIDRM},
    {EINPROGRESS, ERR_RT_EINPROGRESS},
    {EISCONN, ERR_RT_EISCONN},
    {ELOOP, ERR_RT_ELOOP},
    {EMSGSIZE, ERR_RT_EMSGSIZE},
    {ENETDOWN, ERR_RT_ENETDOWN},
    {ENETRESET, ERR_RT_ENETRESET},
    {ENETUNREACH, ERR_RT_ENETUNREACH},
    {ENOBUFS, ERR_RT_ENOBUFS},
    {ENODATA, ERR_RT_ENODATA},
    {ENOLINK, ERR_RT_ENOLINK},
    {ENOMSG, ERR_RT_ENOMSG},
    {ENOPROTOOPT, ERR_RT_ENOPROTOOPT},
    {ENOSR, ERR_RT_ENOSR},
    {ENOSTR, ERR_RT_ENOSTR},
    {ENOTCONN, ERR_RT_ENOTCONN},
    {ENOTRECOVERABLE, ERR_RT_ENOTRECOVERABLE},
    {ENOTSOCK, ERR_RT_ENOTSOCK},
    {EOPNOTSUPP, ERR_RT_EOPNOTSUPP},
    {EOVERFLOW, ERR_RT_EOVERFLOW},
    {EOWNERDEAD, ERR_RT_EOWNERDEAD},
    {EPROTO, ERR_RT_EPROTO},
    {EPROTONOSUPPORT, ERR_RT_EPROTONOSUPPORT},
    {EPROTOTYPE, ERR_RT_EPROTOTYPE},
    {ETIME, ERR_RT_ETIME},
    {ETIMEDOUT, ERR_RT_ETIMEDOUT},
};

// System calls that the design reports as Windows errors (accounts, file API stand-ins).
constexpr errno_pair windows_table[] = {
    {0, ERR_WIN_SUCCESS},
    {ENOENT, ERR_WIN_FILE_NOT_FOUND},
    {ENOTDIR, ERR_WIN_PATH_NOT_FOUND},
    {EMFILE, ERR_WIN_TOO_MANY_OPEN_FILES},
    {ENFILE, ERR_WIN_TOO_MANY_OPEN_FILES},
    {EACCES, ERR_WIN_ACCESS_DENIED},
    {EPERM, ERR_WIN_ACCESS_DENIED},
    {EISDIR, ERR_WIN_ACCESS_DENIED},
    {EBADF, ERR_WIN_INVALID_HANDLE},
    {ENOMEM, ERR_WIN_NOT_ENOUGH_MEMORY},
    {EXDEV, ERR_WIN_NOT_SAME_DEVICE},
    {EROFS, ERR_WIN_WRITE_PROTECT},
    {EIO, ERR_WIN_GEN_FAILURE},
    {ETXTBSY, ERR_WIN_SHARING_VIOLATION},
    {EOPNOTSUPP, ERR_WIN_NOT_SUPPORTED},
    {EEXIST, ERR_WIN_FILE_EXISTS},
    {EINVAL, ERR_WIN_INVALID_PARAMETER},
    {EPIPE, ERR_WIN_BROKEN_PIPE},
    {ENOSPC, ERR_WIN_DISK_FULL},
    {EDQUOT, ERR_WIN_DISK_FULL},
    {ENOSYS, ERR_WIN_CALL_NOT_IMPLEMENTED},
    {ERANGE, ERR_WIN_INSUFFICIENT_BUFFER},
    {ENOTEMPTY, ERR_WIN_DIR_NOT_EMPTY},
    {EBUSY, ERR_WIN_BUSY},
    {ENAMETOOLONG, ERR_WIN_FILENAME_EXCED_RANGE},
    {ECANCELED, ERR_WIN_CANCELLED},
    {ETIMEDOUT, ERR_WIN_TIMEOUT},
    {ELOOP, ERR_WIN_CANT_RESOLVE_FILENAME},
};

// Returns the number of the first row with this errno, or unknown when no row has it. The array is
// taken by reference so that N, and with it the end of the search, comes from the table itself.
template <size_t N>
int32_t forward(const errno_pair (&table)[N], int linux_errno, int32_t unknown) {
  for (const errno_pair& p : table) {
    if (p.linux_errno == linux_errno) return p.number;
  }
  return unknown;
}

// The first row with the number wins, so where several errno values share one, the row that should
// supply the text must come first. ERR_WSAECONNRESET leads back to ECONNRESET because that row
// stands above EPIPE, and ERR_WSAEACCES to EACCES rather than EPERM. A new row for a number
// already present belongs below the existing one unless its text should replace it.
template <size_t N>
int reverse(const errno_pair (&table)[N], int32_t number) {
  for (const errno_pair& p : table) {
    if (p.number == number) return p.linux_errno;
  }
  return 0;
}

}  // namespace

// Call this only after a failure: the table has no row for 0, so errno 0 would come out as
// ERR_WSAEINVAL.
int32_t err_socket_from_errno(int linux_errno) { return forward(socket_table, linux_errno, ERR_WSAEINVAL); }
// Errno 0 has no row here either and gives ERR_RT_EOTHER. That number is in no row, so
// err_errno_from_runtime returns 0 for it and err_text prints the bare number.
int32_t err_runtime_from_errno(int linux_errno) { return forward(runtime_table, linux_errno, ERR_RT_EOTHER); }
// Unlike the other two tables, this one has a row for 0, so errno 0 becomes ERR_WIN_SUCCESS. An
// unknown errno becomes ERR_WIN_GEN_FAILURE, which the reverse look-up describes as EIO.
int32_t err_windows_from_errno(int linux_errno) {
  return forward(windows_table, linux_errno, ERR_WIN_GEN_FAILURE);
}

// getaddrinfo reports failure through its return value, so eai_result selects the code and
// saved_errno counts only for EAI_SYSTEM. Success stays 0.
int32_t err_socket_from_eai(int eai_result, int saved_errno) {
  switch (eai_result) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return ERR_WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return ERR_WSAEINVAL;
    case EAI_FAIL:
      return ERR_WSANO_RECOVERY;
    case EAI_FAMILY:
      return ERR_WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return ERR_WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
      return ERR_WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // This name and EAI_ADDRFAMILY are GNU extensions that netdb.h defines only under its feature
    // macros, hence the guards.
    case EAI_NODATA:
      return ERR_WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return ERR_WSANO_DATA;
#endif
    case EAI_SERVICE:
      return ERR_WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return ERR_WSAESOCKTNOSUPPORT;
    // The real cause is in errno here. The caller must save it straight after getaddrinfo, before
    // another call can overwrite it.
    case EAI_SYSTEM:
      return err_socket_from_errno(saved_errno);
    // Results without a case of their own, such as EAI_OVERFLOW, count as failures that a retry
    // will not cure.
    default:
      return ERR_WSANO_RECOVERY;
  }
}

int err_errno_from_socket(int32_t number) {
  // This number comes from EAI_MEMORY and is not in socket_table, where ENOMEM is paired with
  // ERR_WSAENOBUFS, so the search would miss it.
  if (number == ERR_WSA_NOT_ENOUGH_MEMORY) return ENOMEM;
  return reverse(socket_table, number);
}
int err_errno_from_runtime(int32_t number) { return reverse(runtime_table, number); }
int err_errno_from_windows(int32_t number) { return reverse(windows_table, number); }

// Takes the errno as an argument, so the caller must read it before any call that may change it.
// The result is the bare number without a kind: ECONNREFUSED with kind 2 returns 10061, while
// err_get_last(2) then gives the same number tagged.
int32_t err_set_last_from_errno(int linux_errno, int32_t kind) {
  int32_t number;
  switch (kind) {
    case ERR_KIND_SOCKET:
      number = err_socket_from_errno(linux_errno);
      break;
    case ERR_KIND_WINDOWS:
      number = err_windows_from_errno(linux_errno);
      break;
    default:
      // Resetting kind makes the number and the cell it is stored in belong to the same numbering.
      kind = ERR_KIND_RUNTIME;
      number = err_runtime_from_errno(linux_errno);
      break;
  }
  err_set_last(number, kind);
  return number;
}
