#pragma once
// Building outgoing data elements: the header and text payloads of the wire image.
//
// data_element_finish_output completes an element whose type (wire[0]) and length are set: stream byte,
// the 16-bit big-endian length, position at the header and the remaining count of length + 4, the
// sequence number given. data_element_set_text formats a text payload: a trailing newline is dropped,
// the NUL is counted in the length ("0" travels as length 2), an empty text gives length 0; a text
// longer than a file-bytes payload (64000) is cut there and stays NUL-terminated. Returns the length.

#include <cstdarg>
#include <cstdint>

#include "engine/session/data_element.h"

// The largest payload this side sends (file bytes; text payloads are cut to it).
constexpr int32_t DATA_ELEMENT_SEND_MAX = 64000;

void data_element_finish_output(data_element* element, int32_t stream, int32_t sequence);
int32_t data_element_set_text(data_element* element, int32_t type, const char* prefix, const char* format,
                              va_list arguments);
