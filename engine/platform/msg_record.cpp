#include "engine/platform/msg_record.h"

#include <cstring>

#include "engine/platform/str_token.h"

namespace {

// Field values read into this buffer are checked for their length first, so a long value is refused
// instead of being read as its cut prefix.
constexpr int32_t kNumberField = 32;

// A decimal of 1 to max_digits digits with an optional '-' (when allowed); false for anything else.
bool parse_decimal(const char* text, int max_digits, bool allow_sign, int64_t* out) {
  bool negative = false;
  if (allow_sign && *text == '-') {
    negative = true;
    ++text;
  }
  int digits = 0;
  int64_t value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9' || ++digits > max_digits)
      return false;
    value = value * 10 + (*text - '0');
  }
  if (digits == 0)
    return false;
  *out = negative ? -value : value;
  return true;
}

}  // namespace

int32_t msg_record_offset(const char* line) {
  if (!line)
    return -1;
  for (int32_t i = 0; i < 16 && line[i]; ++i) {
    if (std::strncmp(line + i, "_ms=", 4) == 0)
      return i;
  }
  return -1;
}

int32_t msg_get_field(const char* record, const char* name, char* destination, int32_t size) {
  if (!record || !name || !destination || size < 1)
    return 0;
  const std::size_t name_length = std::strlen(name);
  const char* field = record;
  for (;;) {
    if (std::strncmp(field, name, name_length) == 0 && field[name_length] == '=') {
      const char* value = field + name_length + 1;
      const char* end = std::strchr(value, static_cast<char>(MSG_SEP));
      if (!end)
        return 0;
      std::size_t length = static_cast<std::size_t>(end - value);
      if (length > static_cast<std::size_t>(size - 1))
        length = static_cast<std::size_t>(size - 1);
      std::memcpy(destination, value, length);
      destination[length] = '\0';
      return 1;
    }
    const char* next = std::strchr(field, static_cast<char>(MSG_SEP));
    if (!next)
      return 0;
    field = next + 1;
  }
}

int32_t msg_get_mid(const char* record) {
  char value[kNumberField];
  int64_t mid = 0;
  if (!msg_get_field(record, "_mid", value, sizeof value) || std::strlen(value) > 15 ||
      !parse_decimal(value, 15, false, &mid) || mid >= 65536)
    return 0;
  return static_cast<int32_t>(mid);
}

int32_t msg_get_sev(const char* record) {
  char value[kNumberField];
  int64_t sev = 0;
  if (!msg_get_field(record, "_sev", value, sizeof value) || std::strlen(value) > 15 ||
      !parse_decimal(value, 15, true, &sev) || sev < 0 || sev > 3)
    return -1;
  return static_cast<int32_t>(sev);
}

int32_t msg_parse_source(const char* line, char* source, char* information, const char** text) {
  if (!line || !source || !information || !text)
    return 0;
  // Blanks and commas separate; double and single quotes, parentheses, brackets, braces and angle
  // brackets enclose.
  constexpr int32_t kFlags = STR_TOK_BLANKS | STR_TOK_COMMA | STR_TOK_DQUOTE | STR_TOK_SQUOTE |
                             STR_TOK_PAREN | STR_TOK_BRACKET | STR_TOK_BRACE | STR_TOK_ANGLE;
  bool have_source = false, have_information = false;
  int32_t position = 0;
  for (;;) {
    while (line[position] == ' ' || line[position] == '\t' || line[position] == ',' ||
           line[position] == '\r' || line[position] == '\n')
      ++position;
    if (!line[position])
      return 0;
    const char* here = line + position;
    if (std::strncmp(here, "mt=", 3) == 0) {
      // The text is the rest of the line; keys after it belong to the text.
      if (!have_source || !have_information)
        return 0;
      *text = here + 3;
      return 1;
    }
    const bool is_source = std::strncmp(here, "ms=", 3) == 0;
    const bool is_information = std::strncmp(here, "si=", 3) == 0;
    if (is_source || is_information) {
      position += 3;
      char* destination = is_source ? source : information;
      destination[0] = '\0';
      const char after = line[position];
      if (after && after != ' ' && after != '\t' && after != ',' && after != '\r' && after != '\n') {
        int32_t size = is_source ? 128 : 256;  // longer tokens are cut
        if (str_get_token(line, &position, kFlags, destination, &size) < 0)
          return 0;
      }
      (is_source ? have_source : have_information) = true;
      continue;
    }
    // Any other token is passed over whole (a quoted or bracketed one with its enclosure).
    int32_t length = 0, kind = 0;
    if (!str_next_token(line, &position, kFlags, &length, &kind))
      return 0;
  }
}
