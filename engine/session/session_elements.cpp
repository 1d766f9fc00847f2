// The dispatch of received data elements to their handlers, and the helpers the handlers share
// (session_elements.h).

#include "engine/session/session_elements.h"

#include <cstring>

#include "engine/platform/str_number.h"
#include "engine/session/data_element.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"

// Routes a received element by the type and stream id in its first two wire bytes, and gives the
// handlers small helpers for reading text payloads and rejecting bad input. The id is checked
// before it indexes the two stream records, so a handler gets a valid stream. Types with no case
// fall through silently. Handlers copy the payload out with element_payload_text, read a leading
// sequence with element_parse_sequence, and hand a wrong state or unreadable number to the two
// error helpers, which log, report and end the transfer with the communication code.
void session_dispatch_element(tecl_session* session, data_element* element) {
  const int32_t type = element->wire[0];
  const int32_t id = element->wire[1];
  if (id > 1) {
    SESSION_LOG(session, "Invalid stream id %d in a %s data element\n", id, element_type_name(type));
    SESSION_REPORT(session, 41115, 0, "type='%s' server='%s'", element_type_name(type), session_server_name(session));
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  stream_record* stream = &session->streams[id];
  switch (type) {
    case ELEMENT_ACTIVATE_MANIFEST: session_on_activate_manifest(session, stream, element); break;
    case ELEMENT_DATA: session_on_data(session, stream, element); break;
    case ELEMENT_DATA_TERMINATOR: session_on_data_terminator(session, stream, element); break;
    case ELEMENT_ABORT: session_on_abort(session, stream, element); break;
    case ELEMENT_PURGE: session_on_purge(session, stream, element); break;
    case ELEMENT_SET_LOCATION: session_on_set_location(session, stream, element); break;
    case ELEMENT_ACTIVATE_STREAM: session_on_activate_stream(session, stream, element); break;
    case ELEMENT_FILE_COMPLETE: session_on_file_complete(session, stream, element); break;
    case ELEMENT_ABORT_ACK: session_on_abort_ack(session, stream, element); break;
    case ELEMENT_MANIFEST_INFO: session_on_manifest_info(session, stream, element); break;
    case ELEMENT_MANIFEST_RESPONSE: session_on_manifest_response(session, stream, element); break;
    case ELEMENT_MANIFEST_TERMINATOR: session_on_manifest_terminator(session, stream, element); break;
    default: break;  // 17-20, 28, 31 and unknown types: nothing to do
  }
}

// With size 8 and a 20-byte payload, 7 bytes are copied and out[7] is the terminator. A size of
// zero or less leaves out untouched.
void element_payload_text(const data_element* element, char* out, int32_t size) {
  if (size <= 0) return;
  int32_t length = element->length;
  if (length > size - 1) length = size - 1;
  // A negative length would become a huge size_t in memcpy, so it is treated as an empty payload.
  if (length < 0) length = 0;
  memcpy(out, element->wire + DATA_ELEMENT_HEADER_SIZE, static_cast<size_t>(length));
  out[length] = '\0';
}

// For "42 name" strcspn gives 2, "42" is copied and 42 is stored. Zero is accepted, and on failure
// *sequence keeps its old value.
int32_t element_parse_sequence(const char* text, uint32_t* sequence) {
  char number[16];
  size_t length = strcspn(text, " ");
  // A leading blank gives length 0. The upper limit leaves room in number for the terminator, so
  // 15 characters is the longest accepted.
  if (length == 0 || length >= sizeof number) return 0;
  memcpy(number, text, length);
  number[length] = '\0';
  int32_t value = 0;
  if (str_to_int32(number, &value) != 0 || value < 0) return 0;
  *sequence = static_cast<uint32_t>(value);
  return 1;
}

void session_unexpected_element(tecl_session* session, stream_record* stream, const data_element* element) {
  const char* type = element_type_name(element->wire[0]);
  SESSION_LOG(session, "Communication error: A %s data element for stream %d was received when the stream state was %s\n", type,
              stream->id, stream_state_name(stream->state));
  SESSION_REPORT(session, 41128, 0, "server='%s' type='%s'", session_server_name(session), type);
  session_terminate_transfer(session, COMPLETION_COMMUNICATION);
}

void session_bad_sequence(tecl_session* session, const data_element* element, const char* text) {
  const char* type = element_type_name(element->wire[0]);
  SESSION_LOG(session, "Communication error: A %s data element was received with an invalid file sequence number '%s'\n",
              type, text);
  SESSION_REPORT(session, 41115, 0, "type='%s' server='%s'", type, session_server_name(session));
  session_terminate_transfer(session, COMPLETION_COMMUNICATION);
}
