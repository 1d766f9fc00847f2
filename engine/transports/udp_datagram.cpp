/*
 * Converts the UDP transport's datagrams between structs and wire bytes and names its codes for
 * traces. Each encoder writes at fixed offsets into a buffer the caller has made large enough and
 * returns the number of bytes written. Each decoder checks length and type before it reads the
 * fields and returns 0, or -1 for a datagram to be refused. Control datagrams carry their type in
 * byte 0, while sequenced packets begin with the sequence number and carry it in byte 4. Nothing
 * is kept between calls.
 */
#include "engine/transports/udp_datagram.h"

#include <cstring>

namespace {

// Copies a text into a fixed field, cut to leave room for the NUL, zero-filled.
void put_text(uint8_t* field, int32_t size, const char* text) {
  // Clearing the whole field first supplies the NUL and keeps old buffer contents off the wire. In
  // a 128-byte field a text of 200 characters is cut to 127.
  memset(field, 0, static_cast<size_t>(size));
  if (text == nullptr) return;
  const size_t n = strnlen(text, static_cast<size_t>(size - 1));
  memcpy(field, text, n);
}

// Reads a field that the peer may not have NUL-terminated.
void get_text(const uint8_t* field, int32_t size, char* out) {
  // The out buffer needs size bytes: at most size - 1 are copied and the NUL follows. A 128-byte
  // field with no NUL gives 127 characters.
  const size_t n = strnlen(reinterpret_cast<const char*>(field), static_cast<size_t>(size - 1));
  memcpy(out, field, n);
  out[n] = '\0';
}

}  // namespace

int32_t udp_connect_encode(const udp_connect_datagram* dg, uint8_t* out) {
  out[0] = UDP_DG_CONNECT;
  out[1] = dg->version;
  udp_put16(out + 2, dg->payload_size);
  udp_put32(out + 4, dg->initial_sq);
  udp_put32(out + 8, dg->window);
  udp_put32(out + 12, dg->bandwidth);
  udp_put16(out + 16, dg->cnct_sq);
  udp_put16(out + 18, dg->flags);
  udp_put16(out + 20, dg->source_port);
  udp_put16(out + 22, dg->target_port);
  // The fixed offsets leave 128 bytes for each host text (24 to 152 and 152 to 280), so
  // UDP_HOST_FIELD cannot grow past that without moving what follows.
  put_text(out + 24, UDP_HOST_FIELD, dg->host);
  put_text(out + 152, UDP_HOST_FIELD, dg->target_host);
  put_text(out + 280, UDP_RELAY_FIELD, dg->relay);
  return UDP_CONNECT_SIZE;
}

// Accepts two layouts: below version 7 the shorter one without a relay is enough, from 7 on the
// full size is required. Longer datagrams pass and the extra bytes are ignored. On -1 the version
// may already have been written to dg.
int32_t udp_connect_decode(const uint8_t* data, int32_t length, udp_connect_datagram* dg) {
  if (length < UDP_CONNECT_SIZE_V6 || data[0] != UDP_DG_CONNECT) return -1;
  dg->version = data[1];
  if (dg->version >= 7 && length < UDP_CONNECT_SIZE) return -1;
  dg->payload_size = udp_get16(data + 2);
  dg->initial_sq = udp_get32(data + 4);
  dg->window = udp_get32(data + 8);
  dg->bandwidth = udp_get32(data + 12);
  dg->cnct_sq = udp_get16(data + 16);
  dg->flags = udp_get16(data + 18);
  dg->source_port = udp_get16(data + 20);
  dg->target_port = udp_get16(data + 22);
  get_text(data + 24, UDP_HOST_FIELD, dg->host);
  get_text(data + 152, UDP_HOST_FIELD, dg->target_host);
  // The version decides, not just the length: a full-sized version 6 datagram still gets an empty
  // relay.
  if (length >= UDP_CONNECT_SIZE && dg->version >= 7) {
    get_text(data + 280, UDP_RELAY_FIELD, dg->relay);
  } else {
    dg->relay[0] = '\0';
  }
  return 0;
}

int32_t udp_ack_encode(const udp_ack_datagram* dg, uint8_t* out) {
  out[0] = UDP_DG_ACK;
  out[1] = dg->flags;
  udp_put16(out + 2, dg->ack_sq);
  udp_put32(out + 4, dg->data_sq);
  udp_put32(out + 8, dg->rtt);
  udp_put32(out + 12, dg->win_size);
  udp_put32(out + 16, dg->bandwidth);
  return UDP_ACK_SIZE;
}

// The length must match exactly, unlike the connect and redirect decoders, which accept longer
// datagrams.
int32_t udp_ack_decode(const uint8_t* data, int32_t length, udp_ack_datagram* dg) {
  if (length != UDP_ACK_SIZE || data[0] != UDP_DG_ACK) return -1;
  dg->flags = data[1];
  dg->ack_sq = udp_get16(data + 2);
  dg->data_sq = udp_get32(data + 4);
  dg->rtt = udp_get32(data + 8);
  dg->win_size = udp_get32(data + 12);
  dg->bandwidth = udp_get32(data + 16);
  return 0;
}

int32_t udp_ack2_encode(const udp_ack2_datagram* dg, uint8_t* out) {
  out[0] = UDP_DG_ACK2;
  // The unused byte is written as zero so that no old buffer content is sent; the decoder does not
  // look at it.
  out[1] = 0;
  udp_put16(out + 2, dg->ack_sq);
  udp_put32(out + 4, dg->next_data_sq);
  return UDP_ACK2_SIZE;
}

int32_t udp_ack2_decode(const uint8_t* data, int32_t length, udp_ack2_datagram* dg) {
  if (length != UDP_ACK2_SIZE || data[0] != UDP_DG_ACK2) return -1;
  dg->ack_sq = udp_get16(data + 2);
  dg->next_data_sq = udp_get32(data + 4);
  return 0;
}

int32_t udp_redirect_encode(const udp_redirect_datagram* dg, uint8_t* out) {
  out[0] = UDP_DG_REDIRECT;
  out[1] = 0;
  udp_put16(out + 2, dg->cnct_sq);
  udp_put16(out + 4, dg->redirected_port);
  udp_put16(out + 6, dg->original_tgt_port);
  return UDP_REDIRECT_SIZE;
}

int32_t udp_redirect_decode(const uint8_t* data, int32_t length, udp_redirect_datagram* dg) {
  if (length < UDP_REDIRECT_SIZE || data[0] != UDP_DG_REDIRECT) return -1;
  dg->cnct_sq = udp_get16(data + 2);
  dg->redirected_port = udp_get16(data + 4);
  dg->original_tgt_port = udp_get16(data + 6);
  return 0;
}

// The datagram's own length is what the probe tests, so it is padded with zeros to the wanted
// size. A size above UDP_PAYLOAD_MAX is cut, and the cut value is the one announced; out must hold
// the header plus that many bytes.
int32_t udp_pmtu_encode(const udp_pmtu_datagram* dg, uint8_t* out) {
  const int32_t size = dg->size > UDP_PAYLOAD_MAX ? UDP_PAYLOAD_MAX : dg->size;
  out[0] = UDP_DG_PMTU;
  out[1] = dg->flags;
  udp_put16(out + 2, dg->pmtu_sq);
  udp_put16(out + 4, static_cast<uint32_t>(size));
  udp_put16(out + 6, 0);
  memset(out + UDP_PMTU_HEADER_SIZE, 0, static_cast<size_t>(size));
  return UDP_PMTU_HEADER_SIZE + size;
}

int32_t udp_pmtu_decode(const uint8_t* data, int32_t length, udp_pmtu_datagram* dg) {
  if (length < UDP_PMTU_HEADER_SIZE || data[0] != UDP_DG_PMTU) return -1;
  dg->flags = data[1];
  dg->pmtu_sq = udp_get16(data + 2);
  dg->size = udp_get16(data + 4);
  // The announced size must equal what arrived: with 1400 announced, exactly the header plus 1400
  // bytes pass, and a shortened probe is refused.
  if (length != UDP_PMTU_HEADER_SIZE + dg->size) return -1;
  return 0;
}

int32_t udp_single_encode(int32_t type, uint8_t* out) {
  out[0] = static_cast<uint8_t>(type);
  return 1;
}

// Writes the entries as given, with no check of runs. The count travels in 16 bits, and out needs
// the header plus 4 bytes per entry: 12 more for three entries.
int32_t udp_nak_encode(const uint32_t* entries, int32_t count, uint8_t* out) {
  out[0] = UDP_DG_NAK;
  out[1] = 0;
  udp_put16(out + 2, static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count; ++i) udp_put32(out + UDP_NAK_HEADER_SIZE + 4 * i, entries[i]);
  return UDP_NAK_HEADER_SIZE + 4 * count;
}

// Only validates: the entries stay in data for the caller to read, and count is written on success
// alone. It counts 32-bit entries, not lost packets, so a run counts as two.
int32_t udp_nak_decode(const uint8_t* data, int32_t length, int32_t max_entries, int32_t* count) {
  if (length < UDP_NAK_HEADER_SIZE || data[0] != UDP_DG_NAK) return -1;
  const int32_t n = udp_get16(data + 2);
  // Ties the count to the real length, which keeps the reads in the loop inside the datagram.
  if (n < 1 || n > max_entries || length != UDP_NAK_HEADER_SIZE + 4 * n) return -1;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t entry = udp_get32(data + UDP_NAK_HEADER_SIZE + 4 * i);
    if ((entry & UDP_NAK_RUN) == 0) continue;
    // A run: its end follows, is a plain entry and is not before its start.
    if (i + 1 >= n) return -1;
    const uint32_t end = udp_get32(data + UDP_NAK_HEADER_SIZE + 4 * (i + 1));
    if ((end & UDP_NAK_RUN) != 0) return -1;
    // With the run flag on 10, an end of 14 is 4 ahead and passes; an end of 10 gives a run of
    // one. An end before the start shows up as a distance of half the sequence range or more.
    if (udp_seq_diff(end, entry & UDP_SEQ_MASK) >= UDP_SEQ_HALF) return -1;
    // Skips the end entry just checked, so it is not read again as a single number.
    ++i;
  }
  *count = n;
  return 0;
}

int32_t udp_seq_header_encode(const udp_seq_header* header, uint8_t* out) {
  udp_put32(out, header->seq & UDP_SEQ_MASK);
  out[4] = header->type;
  out[5] = header->mflags;
  out[6] = header->src_cid;
  out[7] = header->dst_cid;
  return UDP_HEADER_SIZE;
}

int32_t udp_seq_header_decode(const uint8_t* data, int32_t length, udp_seq_header* header) {
  // A first byte of 0x40 or more is refused: 0x3F still reads as the start of a sequence number,
  // 0x40 does not.
  if (length < UDP_HEADER_SIZE || data[0] >= 0x40) return -1;
  header->seq = udp_get32(data);
  header->type = data[4];
  header->mflags = data[5];
  header->src_cid = data[6];
  header->dst_cid = data[7];
  return 0;
}

// Serves two code ranges: the transport names are indexed from UDP_DG_CONNECT, the sequenced ones
// from 0, so 1 gives "data". Both tables must keep the order of their codes.
const char* udptrans_datagram_name(int32_t type) {
  static const char* const transport[] = {
      "transport connect",  "transport ack",       " transport nak",
      "transport ack2",     "transport keepalive", "transport shutdown",
      "transport reset",    "transport redirect",  "transport pmtu",
  };
  static const char* const sequenced[] = {"connect", "data", "shutdown", "reset", "measurement"};
  if (type >= UDP_DG_CONNECT && type <= UDP_DG_PMTU) return transport[type - UDP_DG_CONNECT];
  if (type >= 0 && type <= UDP_SEQ_MEASUREMENT) return sequenced[type];
  return "unknown";
}

const char* udptrans_reason_text(int32_t reason) {
  // Sized by UDP_DISCARD_REASONS: raising that constant without adding a text would leave a null
  // pointer that the range check lets through.
  static const char* const texts[UDP_DISCARD_REASONS] = {
      "Invalid or malformed packet",
      "The listen queue is full",
      "No available connection blocks",
      "The connection is not in the correct state",
      "The packet is a duplicate",
      "The packet sequence is left of the receive window",
      "The packet sequence is right of the receive window",
      "The packet header is incomplete",
      "Invalid target connection ID",
      "Invalid source connection ID",
      "Invalid packet source IP address",
      "Unsupported protocol version requested",
      "Measurement complete",
  };
  if (reason < 0 || reason >= UDP_DISCARD_REASONS) return "Reason unknown";
  return texts[reason];
}

const char* udptrans_session_state_name(int32_t state) {
  // Thirteen names for states 0 to 12. The check relies on UDP_SESSION_TERMINATING being the last
  // index, so a new state needs its name at the matching place.
  static const char* const names[] = {
      "idle",
      "connecting",
      "waiting connection completion",
      "accepting",
      "waiting accept complete",
      "determining path MTU (server)",
      "determining path MTU (client)",
      "waiting results of path MTU determination (client)",
      "connected",
      "close pending",
      "closing",
      "close wait",
      "terminating",
  };
  if (state < 0 || state > UDP_SESSION_TERMINATING) return "unknown";
  return names[state];
}

const char* udptrans_connection_state_name(int32_t state) {
  // Eight names for states 0 to 7, with UDP_CONN_CLOSED as the last index.
  static const char* const names[] = {"idle",      "initializing", "listening",  "connecting",
                                      "connected", "closing",      "close wait", "closed"};
  if (state < 0 || state > UDP_CONN_CLOSED) return "unknown";
  return names[state];
}
