// Writing message records (msg_format_record).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/platform/msg_system.h"
#include "engine/platform/time_clock.h"

namespace {

// Appends text to the record buffer, never past `limit` bytes of record; returns the new length.
std::size_t append(char* record, std::size_t length, std::size_t limit, const char* text, std::size_t count) {
  if (length >= limit)
    return length;
  if (count > limit - length)
    count = limit - length;
  std::memcpy(record + length, text, count);
  return length + count;
}

std::size_t append_field(char* record, std::size_t length, std::size_t limit, const char* name,
                         const char* value, std::size_t max_value) {
  length = append(record, length, limit, name, std::strlen(name));
  length = append(record, length, limit, value, strnlen(value, max_value));
  const char sep = static_cast<char>(MSG_SEP);
  return append(record, length, limit, &sep, 1);
}

// Turns a named-argument format such as "file='%s' err=%s" into a printf format in which every
// argument ends with the separator: "file=%s<SEP>err=%s<SEP>". False for an improper format (ending just
// after an '=' or inside an unclosed quote). Each input byte gives at most one output byte, so `out`
// needs room for the input, one closing separator and the NUL.
bool convert_format(const char* format, char* out) {
  enum State { kName, kEquals, kQuoted, kUnquoted } state = kName;
  const char sep = static_cast<char>(MSG_SEP);
  std::size_t n = 0;
  char previous = '\0';
  for (const char* p = format; *p; previous = *p, ++p) {
    const char c = *p;
    switch (c) {
      case ' ':
      case '\t':
        if (state == kUnquoted) {
          out[n++] = sep;
          state = kName;
        } else if (state == kQuoted) {
          out[n++] = c;
        }
        break;
      case '\\':
        break;  // dropped; the character after it is still seen (and counts as escaped for a quote)
      case '\'':
        if (state == kQuoted) {
          if (previous == '\\') {
            out[n++] = c;
          } else {
            out[n++] = sep;
            state = kName;
          }
        } else if (state == kEquals) {
          if (previous == '\\')
            out[n++] = c;
          else
            state = kQuoted;
        } else {
          out[n++] = c;
        }
        break;
      case '=':
        out[n++] = c;
        if (state == kName)
          state = kEquals;
        break;
      default:
        out[n++] = c;
        if (state == kEquals)
          state = kUnquoted;
        break;
    }
  }
  if (state == kEquals || state == kQuoted)
    return false;
  if (n == 0 || out[n - 1] != sep)
    out[n++] = sep;
  out[n] = '\0';
  return true;
}

}  // namespace

int32_t msg_format_record(msg_raw_context* raw, int32_t code, int32_t severity, const char* source,
                          const char* information, const char* format, va_list arguments) {
  if (!raw)
    return 0;
  char* record = raw->record;
  // Room for the record's 65534 bytes; the final line feed and the NUL come after.
  const std::size_t limit = MSG_RECORD_MAX;
  char number[32];
  std::size_t length = 0;

  length = append_field(record, length, limit, "_ms=", source ? source : "", MSG_SOURCE_MAX);
  length = append_field(record, length, limit, "_si=", information ? information : "", MSG_INFORMATION_MAX);
  std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(code));
  length = append_field(record, length, limit, "_mid=", number, sizeof number);
  std::snprintf(number, sizeof number, "%d", static_cast<int>(severity));
  length = append_field(record, length, limit, "_sev=", number, sizeof number);

  time_value now{};
  time_now(&now, nullptr);
  struct tm utc {};
  if (!time_gmtime(now.seconds, &utc))
    std::memset(&utc, 0, sizeof utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d", &utc);
  length = append_field(record, length, limit, "_dt=", stamp, sizeof stamp);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  length = append_field(record, length, limit, "_tm=", stamp, sizeof stamp);
  length = append_field(record, length, limit, "_pkg=", raw->package, MSG_PACKAGE_MAX);

  if (format && *format) {
    char converted[MSG_FORMAT_MAX + 3];
    if (std::strlen(format) > MSG_FORMAT_MAX || !convert_format(format, converted)) {
      std::fprintf(stderr,
                   "*** Messaging Error (pid=%d) -- Improper message format submitted for MSGID '%u'\n",
                   static_cast<int>(getpid()), static_cast<unsigned>(code));
      return 0;
    }
    if (length < limit) {
      // The arguments fill the converted format; a text that does not fit is cut at the record's limit.
      va_list copy;
      va_copy(copy, arguments);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      const int written = std::vsnprintf(record + length, limit - length + 1, converted, copy);
#pragma GCC diagnostic pop
      va_end(copy);
      if (written > 0)
        length += std::min(static_cast<std::size_t>(written), limit - length);
    }
  }

  for (std::size_t i = 0; i < length; ++i) {
    if (record[i] == '\n')
      record[i] = static_cast<char>(MSG_NEWLINE_MARK);
  }
  record[length++] = '\n';
  record[length] = '\0';
  return static_cast<int32_t>(length);
}
