/*
 * Fills in outgoing elements in place: data_element_set_text writes payload, type and length, and
 * data_element_finish_output derives the header from that length, so it has to run after the
 * length is final.
 */
#include "engine/session/data_element_wire.h"

#include <cstdio>
#include <cstring>

void data_element_finish_output(data_element* element, int32_t stream, int32_t sequence) {
  const int32_t length = element->length;
  element->wire[1] = static_cast<uint8_t>(stream);
  // High byte first: a length of 64000 (0xFA00) is stored as 0xFA, 0x00.
  element->wire[2] = static_cast<uint8_t>((length >> 8) & 0xFF);
  element->wire[3] = static_cast<uint8_t>(length & 0xFF);
  element->position = element->wire;
  element->remaining = length + DATA_ELEMENT_HEADER_SIZE;
  element->send_time = 0;
  element->sequence = sequence;
}

int32_t data_element_set_text(data_element* element, int32_t type, const char* prefix, const char* format,
                              va_list arguments) {
  char* text = reinterpret_cast<char*>(element->wire + DATA_ELEMENT_HEADER_SIZE);
  constexpr size_t kRoom = DATA_ELEMENT_SEND_MAX;  // text and its NUL
  size_t used = 0;
  if (prefix != nullptr) {
    const int written = snprintf(text, kRoom, "%s", prefix);
    // snprintf returns the length the whole text would have had, so a cut text is clamped to kRoom
    // - 1.
    used = written < 0 ? 0 : (static_cast<size_t>(written) < kRoom ? static_cast<size_t>(written) : kRoom - 1);
  }
  text[used] = '\0';
  if (format != nullptr) {
    const int written = vsnprintf(text + used, kRoom - used, format, arguments);
    if (written > 0) used += static_cast<size_t>(written) < kRoom - used ? static_cast<size_t>(written) : kRoom - used - 1;
  }
  // For "abc\n" used drops from 4 to 3, and the returned length is 4 with the NUL.
  if (used > 0 && text[used - 1] == '\n') text[--used] = '\0';
  element->wire[0] = static_cast<uint8_t>(type);
  element->length = used == 0 ? 0 : static_cast<int32_t>(used + 1);
  return element->length;
}
