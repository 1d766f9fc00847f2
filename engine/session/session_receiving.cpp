// The receiving side's element handlers (session_elements.h), in the least form a sending session
// needs: every one of these elements is unexpected on an upload, and a download is not received yet.
// The receiving streams replace this file.

#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"
#include "engine/session/tecl_session_internal.h"

void session_on_activate_manifest(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_manifest_info(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_data(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_data_terminator(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_set_location(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_activate_stream(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_purge(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_abort_receiving(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
void session_on_abort_ack_receiving(tecl_session* session, stream_record* stream, data_element* element) {
  session_unexpected_element(session, stream, element);
}
// There is no element argument to hand to session_unexpected_element, so the refusal is written
// out: the stream's state is logged and the transfer ends as a communication error.
void session_on_received_manifest_end(tecl_session* session, stream_record* stream) {
  SESSION_LOG(session, "Communication error: A manifest terminator for stream %d was received when the stream state was %s\n",
              stream->id, stream_state_name(stream->state));
  session_terminate_transfer(session, COMPLETION_COMMUNICATION);
}
