// Expanding message records into display text (msg_parse_fields, msg_field_get, msg_expand_record,
// msg_render).
#include <cstring>

#include "engine/platform/msg_system.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_wait.h"

namespace {

constexpr int32_t kNumberField = 16;  // the expander reads _sev and _mid with this size
constexpr std::size_t kReserve = 5;   // room kept for "...\n" and its NUL
constexpr int kMaxPlaceholder = 31;

// A decimal of up to 15 digits with an optional '-'.
bool parse_number(const char* text, long* out) {
  const bool negative = *text == '-';
  if (negative)
    ++text;
  long value = 0;
  int digits = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9' || ++digits > 15)
      return false;
    value = value * 10 + (*text - '0');
  }
  *out = negative ? -value : value;
  return digits > 0;
}

const msg_field* find_field(const msg_display_context* display, const char* name) {
  for (int32_t i = 0; i < display->field_count; ++i) {
    if (std::strcmp(display->fields[i].name, name) == 0)
      return &display->fields[i];
  }
  return nullptr;
}

// The record's code and severity when it can be expanded from the catalog: it has a code, a valid
// severity, its fields parse and the catalog has the code. Null otherwise. Display lock held.
const msg_catalog_entry* expandable(msg_display_context* display, const char* record) {
  const int32_t code = msg_get_mid(record);
  if (code == 0 || msg_get_sev(record) < 0)
    return nullptr;
  if (msg_parse_fields(record, display) < 0)
    return nullptr;
  return msg_catalog_find(code);
}

}  // namespace

int32_t msg_parse_fields(const char* record, msg_display_context* display) {
  if (!record || !display)
    return -1;
  const std::size_t length = strnlen(record, MSG_BUFFER_SIZE - 1);
  std::memcpy(display->record, record, length);
  display->record[length] = '\0';
  display->field_count = 0;

  const char sep = static_cast<char>(MSG_SEP);
  char* p = display->record;
  while (display->field_count < MSG_MAX_FIELDS) {
    // The name runs to the field's first '='; a separator before it fails the parse, the end of the
    // record before it is the trailing text after the last field (the line feed), which is ignored.
    char* name = p;
    while (*p && *p != '=' && *p != sep)
      ++p;
    if (*p == sep)
      return -1;
    if (!*p)
      break;
    *p++ = '\0';
    char* value = p;
    while (*p && *p != sep)
      ++p;
    if (!*p)
      return -1;  // the record ends inside a value
    *p++ = '\0';
    display->fields[display->field_count++] = msg_field{name, value};
  }
  return display->field_count;
}

int32_t msg_field_get(const msg_display_context* display, const char* name, char* destination, int32_t size) {
  if (!destination || size < 1)
    return 0;
  const msg_field* field = display && name ? find_field(display, name) : nullptr;
  const char* value = field ? field->value : "(null)";
  const std::size_t length = std::strlen(value);
  const std::size_t room = static_cast<std::size_t>(size);
  if (length + 1 < room) {
    std::memcpy(destination, value, length + 1);
  } else if (room > 4) {
    std::memcpy(destination, value, room - 4);
    std::memcpy(destination + room - 4, "...", 4);
  } else {
    std::memcpy(destination, value, room - 1);
    destination[room - 1] = '\0';
  }
  return field ? 1 : 0;
}

int32_t msg_expand_record(msg_display_context* display, const msg_catalog_entry* entry) {
  if (!display || !entry || entry->variant_count < 1 || !entry->variants[0].text)
    return 0;
  char text[kNumberField];
  long value = 0;
  int32_t severity = -1;  // valid when 0..3
  if (msg_field_get(display, "_sev", text, kNumberField) && parse_number(text, &value) && value >= 0 &&
      value <= 3)
    severity = static_cast<int32_t>(value);
  int32_t code = 0;  // the code shown: the record's when it is 1..65535
  if (msg_field_get(display, "_mid", text, kNumberField) && parse_number(text, &value) && value >= 1 &&
      value <= 65535)
    code = static_cast<int32_t>(value);

  char* out = display->expansion;
  std::size_t n = 0;
  // Bytes left in the buffer; when exactly the reserve is left the text is cut with "...\n".
  auto left = [&] { return static_cast<std::size_t>(MSG_BUFFER_SIZE) - n; };
  bool cut = false;

  if (severity < MSG_SEV_INFORMATION)  // errors, warnings and invalid severities carry their code
    n = static_cast<std::size_t>(std::snprintf(out, MSG_BUFFER_SIZE, "%5d ", static_cast<int>(code)));

  const char* t = entry->variants[0].text;
  while (*t && !cut) {
    if (*t == '%') {
      // A placeholder: '%', a name of 1 to 31 characters, '%'.
      const char* close = nullptr;
      for (int i = 1; i <= kMaxPlaceholder + 1 && t[i]; ++i) {
        if (t[i] == '%') {
          close = t + i;
          break;
        }
      }
      if (close && close - t - 1 >= 1 && close - t - 1 <= kMaxPlaceholder) {
        char name[kMaxPlaceholder + 1];
        const std::size_t name_length = static_cast<std::size_t>(close - t - 1);
        std::memcpy(name, t + 1, name_length);
        name[name_length] = '\0';
        if (const msg_field* field = find_field(display, name)) {
          std::size_t count = std::strlen(field->value);
          if (count > left() - kReserve)
            count = left() - kReserve;
          std::memcpy(out + n, field->value, count);
          n += count;
          cut = left() == kReserve;
          t = close + 1;
          continue;
        }
      }
      // Not a placeholder with an argument: the '%' is an ordinary character.
    }
    out[n++] = *t++;
    cut = left() == kReserve;
  }
  if (cut) {
    std::memcpy(out + n, "...\n", 5);
    n += 4;
  } else {
    out[n++] = '\n';
    out[n] = '\0';
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == static_cast<char>(MSG_NEWLINE_MARK))
      out[i] = '\n';
  }
  return static_cast<int32_t>(n);
}

int32_t msg_render(msg_display_context* display, const char* record, char* destination, int32_t* size) {
  if (!display || !display->catalog || !destination || !record || !size || *size < 1) {
    if (size)
      *size = -1;
    return -1;
  }
  if (sys_lock_acquire(display->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) {
    *size = -1;
    return -1;
  }
  const char* text = record;
  std::size_t length = 0;
  if (const msg_catalog_entry* entry = expandable(display, record)) {
    const int32_t expanded = msg_expand_record(display, entry);
    if (expanded <= 0) {
      destination[0] = '\0';
      *size = -1;
      sys_lock_release(display->lock);
      return 0;
    }
    text = display->expansion;
    length = static_cast<std::size_t>(expanded);
  } else {
    length = std::strlen(record);
  }

  const std::size_t room = static_cast<std::size_t>(*size);
  std::size_t written = 0;
  if (length < room) {
    std::memcpy(destination, text, length + 1);
    written = length;
  } else if (room >= 5) {
    std::memcpy(destination, text, room - 5);
    std::memcpy(destination + room - 5, "...\n", 5);
    written = room - 1;
  } else {
    // Too small for the cut marker: as much of the text as fits.
    std::memcpy(destination, text, room - 1);
    destination[room - 1] = '\0';
    written = room - 1;
  }
  *size = static_cast<int32_t>(length + 1);
  sys_lock_release(display->lock);
  return static_cast<int32_t>(written);
}
