// Tagged error codes, their texts, the per-thread last errors and the errno translation tables.

#include <gtest/gtest.h>

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"

// The kind sits from bit 28 up and the number in the 28 bits below: 10054 is 0x2746, so kind 2
// gives 0x20002746. Kinds 0, 5 and 7 are refused with -1.
TEST(ErrCode, MakeCodePutsTheKindAboveTheNumber) {
  struct Case {
    int32_t number, kind, expected;
  } cases[] = {
      {10054, 2, 0x20002746},
      {2, 1, 0x10000002},
      {5, 3, 0x30000005},
      {0x7FFFFFFF, 1, 0x1FFFFFFF},  // only the low 28 bits stay
      {5, 0, -1},
      {5, 5, -1},
      {5, 7, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(err_make_code(c.number, c.kind), c.expected) << c.number << "/" << c.kind;
  EXPECT_EQ(err_kind(0x20002746), 2);
  EXPECT_EQ(err_number(0x20002746), 10054);
}

// A TLS code keeps the library in bits 16 to 23 and the reason in the low 12 bits. This is a
// layout of its own, so err_make_code has to take OpenSSL's packed value apart instead of masking
// it.
TEST(ErrCode, TlsCodesKeepLibraryAndReasonAndReadBack) {
  const unsigned long e = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
  const int32_t code = err_make_code(static_cast<int32_t>(e), ERR_KIND_TLS);
  EXPECT_EQ(err_kind(code), ERR_KIND_TLS);
  EXPECT_EQ((code >> 16) & 0xFF, ERR_LIB_SSL);
  EXPECT_EQ(code & 0xFFF, SSL_R_WRONG_VERSION_NUMBER);
  // Loads the SSL reason texts, so that the lookup below has a text to return.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  const char* reason = ERR_reason_error_string(e);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(err_text(code)), std::string("SSL error - ") + reason);
  // A reason the library has no text for still names library and reason.
  EXPECT_STREQ(err_text(static_cast<int32_t>((4u << 28) | (20u << 16) | 0xFFEu)), "SSL error - library 20 reason 4094");
  EXPECT_STREQ(err_text(ERR_TLS_NO_DETAILS), "SSL error");
}

TEST(ErrCode, TextsByKind) {
  struct Case {
    int32_t code;
    // Held as a string, because strerror may reuse its buffer on the next call while the table is
    // still being built.
    std::string expected;
  } cases[] = {
      {err_make_code(ERR_WSAECONNRESET, 2), strerror(ECONNRESET)},
      {err_make_code(ERR_WSAHOST_NOT_FOUND, 2), gai_strerror(EAI_NONAME)},
      {err_make_code(ERR_RT_EADDRNOTAVAIL, 2), strerror(EADDRNOTAVAIL)},  // a runtime socket number
      {err_make_code(12345, 2), "Socket error number 12345"},
      {err_make_code(ERR_RT_ENOENT, 1), strerror(ENOENT)},
      {err_make_code(ERR_RT_ETIMEDOUT, 1), strerror(ETIMEDOUT)},  // 138: unused by Linux itself
      {err_make_code(ERR_RT_ENAMETOOLONG, 1), strerror(ENAMETOOLONG)},  // 38 is ENOSYS on Linux
      {err_make_code(99, 1), "Runtime error number 99\n"},
      {err_make_code(100005, 1), strerror(EACCES)},  // Windows error 5 through the file layer's base
      {err_make_code(170, 1), strerror(EBUSY)},       // the busy resource is Windows' 170
      {err_make_code(ERR_WIN_ACCESS_DENIED, 3), strerror(EACCES)},
      {err_make_code(ERR_WIN_DISK_FULL, 3), strerror(ENOSPC)},  // 112 is EHOSTDOWN on Linux
      {err_make_code(9999, 3), "Windows error number 9999"},
      {static_cast<int32_t>((7u << 28) | 42u), "Unsupported error number type 7 with error number 42"},
      {0, "Unsupported error number type 0 with error number 0"},
  };
  // A number is read within its kind before it becomes an errno, so equal numbers can have
  // different texts. 100005 of kind 1 is 100000 + 5 and reads as Windows error 5. Numbers without
  // a text fall back to a line naming the kind, which for the runtime library ends in a newline.
  for (const Case& c : cases) EXPECT_EQ(err_text(c.code), c.expected) << std::hex << c.code;
}

TEST(ErrCode, TextBufferBelongsToTheThreadAndLastErrorsArePerThreadAndKind) {
  // The pointer is kept while the other thread formats a text of its own. With one shared buffer
  // it would read 777 after the join.
  const char* mine = err_text(err_make_code(12345, 2));
  err_set_last(err_make_code(ERR_WSAETIMEDOUT, 2), 2);
  err_set_last(ERR_WIN_BUSY, 3);
  err_set_last(ERR_RT_EEXIST, 9);  // any other kind is the runtime library's
  std::thread other([] {
    EXPECT_STREQ(err_text(err_make_code(777, 2)), "Socket error number 777");
    // A new thread starts with number 0 for the kind, whatever its creator has stored.
    EXPECT_EQ(err_get_last(2), err_make_code(0, 2));
    err_set_last(ERR_WSAEINVAL, 2);
  });
  other.join();
  EXPECT_STREQ(mine, "Socket error number 12345");
  // 0x274C is 10060, the time-out stored by this thread; the other thread's later store did not
  // replace it.
  EXPECT_EQ(err_get_last(2), 0x2000274C);
  EXPECT_EQ(err_get_last(3), err_make_code(170, 3));
  EXPECT_EQ(err_get_last(1), err_make_code(ERR_RT_EEXIST, 1));
  EXPECT_EQ(err_get_last(4), -1);
  EXPECT_EQ(err_get_last(0), -1);
}

// EPIPE shares 10054 with ECONNRESET, so a write to a closed peer reads as a reset. EIO has no row
// and gets 10022, the same number as EINVAL.
TEST(ErrErrno, SocketTable) {
  struct Case {
    int linux_errno;
    int32_t expected;
  } cases[] = {
      {EWOULDBLOCK, 10035}, {EAGAIN, 10035},   {EINPROGRESS, 10036}, {ECONNRESET, 10054}, {EPIPE, 10054},
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {ENOTCONN, 10057}, {EISCONN, 10056}, {EMSGSIZE, 10040},
      {ENOBUFS, 10055}, {EINTR, 10004}, {EBADF, 10009}, {EINVAL, 10022}, {EAFNOSUPPORT, 10047},
      {ENOTSOCK, 10038}, {ECONNABORTED, 10053}, {ESHUTDOWN, 10058}, {EACCES, 10013}, {ENOPROTOOPT, 10042},
      {EIO, 10022},  // unknown to the table: the general code
  };
  for (const Case& c : cases) EXPECT_EQ(err_socket_from_errno(c.linux_errno), c.expected) << c.linux_errno;
}

// The saved errno decides the EAI_SYSTEM row, where ECONNREFUSED becomes 10061. EAI_MEMORY gives
// 8, a number outside the 10000 range of the socket codes.
TEST(ErrErrno, GetaddrinfoResults) {
  struct Case {
    int eai, saved;
    int32_t expected;
  } cases[] = {
      {EAI_NONAME, 0, 11001},  {EAI_AGAIN, 0, 11002},     {EAI_FAIL, 0, 11003},
      {EAI_NODATA, 0, 11004},  {EAI_FAMILY, 0, 10047},    {EAI_MEMORY, 0, 8},
      {EAI_SERVICE, 0, 10109}, {EAI_SOCKTYPE, 0, 10044},  {EAI_BADFLAGS, 0, 10022},
      {EAI_SYSTEM, ECONNREFUSED, 10061}, {0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(err_socket_from_eai(c.eai, c.saved), c.expected) << c.eai;
}

// The two numberings agree for low values such as ENOENT and part further up: ENAMETOOLONG is 36
// on Linux but 38 here, where 36 means EDEADLK. Passing an errno through untranslated would
// therefore change its meaning.
TEST(ErrErrno, FileTableUsesTheRuntimeNumbering) {
  struct Case {
    int linux_errno;
    int32_t expected;
  } cases[] = {
      {ENOENT, 2},       {EACCES, 13},      {EEXIST, 17},      {ENOSPC, 28},      {EDQUOT, 28},
      {ENAMETOOLONG, 38}, {ENOSYS, 40},     {ENOTEMPTY, 41},   {EDEADLK, 36},     {ENOLCK, 39},
      {ELOOP, 114},      {ETIMEDOUT, 138},  {ETXTBSY, 139},    {ECONNRESET, 108}, {EINPROGRESS, 112},
      {EISCONN, 113},    {ENOTCONN, 126},   {EOVERFLOW, 132},  {ENOTBLK, 131},
  };
  for (const Case& c : cases) EXPECT_EQ(err_runtime_from_errno(c.linux_errno), c.expected) << c.linux_errno;
}

TEST(ErrErrno, WindowsTableAndStoringTranslatedErrors) {
  EXPECT_EQ(err_windows_from_errno(ENOENT), ERR_WIN_FILE_NOT_FOUND);
  EXPECT_EQ(err_windows_from_errno(ENOTDIR), ERR_WIN_PATH_NOT_FOUND);
  EXPECT_EQ(err_windows_from_errno(ENOSPC), ERR_WIN_DISK_FULL);
  EXPECT_EQ(err_windows_from_errno(ERANGE), ERR_WIN_INSUFFICIENT_BUFFER);
  // An errno without a Windows counterpart in the table becomes the general failure.
  EXPECT_EQ(err_windows_from_errno(EHWPOISON), ERR_WIN_GEN_FAILURE);

  // The call returns the bare translated number but stores it tagged with its kind: ENAMETOOLONG
  // returns 38 and is stored as 0x10000026.
  EXPECT_EQ(err_set_last_from_errno(ECONNRESET, 2), 10054);
  EXPECT_EQ(err_get_last(2), 0x20002746);
  EXPECT_EQ(err_set_last_from_errno(ENAMETOOLONG, 1), 38);
  EXPECT_EQ(err_get_last(1), 0x10000026);
  EXPECT_EQ(err_set_last_from_errno(EACCES, 3), 5);
  EXPECT_EQ(err_get_last(3), 0x30000005);
  // Every number of the tables reads back to an errno with the same meaning.
  EXPECT_EQ(err_errno_from_socket(10054), ECONNRESET);
  EXPECT_EQ(err_errno_from_runtime(138), ETIMEDOUT);
  EXPECT_EQ(err_errno_from_windows(112), ENOSPC);
  // A number the table does not hold reads back as 0, which is no errno.
  EXPECT_EQ(err_errno_from_socket(4242), 0);
}
