#pragma once
// The manifest codec: file headers and file responses in their wire form, compressed with zlib into
// data element payloads and back.
//
// Wire records (integers big-endian):
// - file_header (element type 32), version 1, padded with zeros to a multiple of 8. Full form (kind 0):
//   a 68-byte fixed part (length, version, kind, restartable, marker, sequence, access and modification
//   time, Windows attributes, size, file identity, mode, status word, device, source stamp, six 16-bit
//   offsets of link target, owner, group, extra text 1, extra text 2 and blob, blob length), then the
//   string area: the name NUL-terminated at offset 0 and the optional parts behind it. Offsets count
//   from the string area; 0 means absent. Name-only form (kind 1): length, version, kind, the name
//   from byte 6. Items in a state other than 0 and 2 are written in the name-only form.
// - file_response (element type 33), no padding: length (16-bit: 16 for version 1, 64 for version 2),
//   disposition, version, sequence, checkpoint offset (signed 64-bit), and for version 2 the 48-byte
//   end-block record.
//
// Each direction of a codec is any number of record calls followed by one finishing call (item or
// element null). Compressed output goes straight into output elements taken from the provider; every
// `flush_limit` records the stream is sync-flushed so that the peer can act on the items already sent
// ("flush points"). A receiver that finds more headers in one element than the flush limit concludes
// that the peer does not keep the limit and makes no more flush points in its responses.
//
// Received records are checked before anything is read from them: a header shorter than its form's
// fixed part, not a multiple of 8, longer than the inflate buffer, with an offset, text or blob that
// leaves the record, without a NUL-terminated name, or with owner or group texts longer than their
// fields, and a response shorter than its version's length or longer than the inflate buffer, are
// refused with 41115 (the element is malformed) like an unsupported version (41201, 41203): the
// status becomes FDE_STATUS_REFUSED and nothing more of the direction is processed. A consumer that
// returns 0 stops the direction the same way.
//
// Results and reports go through the callbacks given at creation (borrowed): 41200 when memory runs
// out (status -4), 41202/41204/41206/41207 for zlib errors (the status keeps the zlib code). Once a
// direction's status is non-zero, later calls on it do nothing and return that status. A codec belongs
// to one manifest stream and is used by one thread at a time; it has no lock.

#include <cstdint>

#include <zlib.h>

#include "engine/platform/tecl_callbacks.h"
#include "engine/session/data_element.h"
#include "engine/session/manifest_item.h"

constexpr int32_t FILE_HEADER_FIXED_SIZE = 68;
constexpr int32_t FILE_HEADER_NAME_ONLY_OFFSET = 6;
constexpr int32_t FILE_RESPONSE_V1_SIZE = 16;
constexpr int32_t FILE_RESPONSE_V2_SIZE = 64;
constexpr int32_t FDE_STAGING_SIZE = 65536;
constexpr int32_t FDE_INFLATE_CAPACITY = 0xFFF8;    // 65,528 bytes of inflated records
constexpr int32_t FDE_ELEMENT_PAYLOAD = 0xF9FC;     // 63,996 payload bytes per output element
constexpr int32_t FDE_FLUSH_RESERVE = 6;
constexpr int32_t FDE_MIN_FLUSH_OUTPUT = 16;        // a header flush sends no element holding less
constexpr int32_t FDE_STATUS_MEMORY = Z_MEM_ERROR;  // -4
constexpr int32_t FDE_STATUS_REFUSED = -100;  // a record refused or a consumer stopped (already reported)

enum : int32_t {
  FDE_OPTION_REQUEST_KIND_2 = 0x1,  // ask the provider with kind 2 instead of 1
  FDE_OPTION_WATCH_PEER = 0x2,      // watch whether the peer keeps the flush limit
};

// Provider kinds: 1 or 2 hand `current` (when not null) over for sending and return a fresh element
// or null; 3 hands the last element of a stream over (the result is not used).
enum : int32_t { FDE_PROVIDE_NEXT = 1, FDE_PROVIDE_NEXT_ALT = 2, FDE_PROVIDE_LAST = 3 };
using fde_buffer_provider = data_element* (*)(void* context, data_element* current, int32_t kind);

// A received file response in host order. end_block is the record as it travelled (version 2 only).
struct file_response {
  uint16_t length;
  uint8_t disposition;
  uint8_t version;
  uint32_t sequence;
  int64_t checkpoint_offset;
  uint64_t end_block_start;
  uint32_t end_block_length;
  uint32_t digest_id;
  end_block_info end_block;
};

// Consumers return non-zero to go on. A header consumer owns the item it is given, also when it
// returns 0.
using fde_header_consumer = int32_t (*)(void* context, manifest_item* item);
using fde_response_consumer = int32_t (*)(void* context, const file_response* response);

struct fde_inflate_buffer {
  int32_t free_count;
  int32_t used_count;
  uint8_t data[FDE_INFLATE_CAPACITY];
};

struct manifest_codec {
  data_element* output_element;
  z_stream deflate_stream;
  fde_inflate_buffer* inflate_buffer;
  z_stream inflate_stream;
  int32_t response_status;
  int32_t header_status;
  const tecl_callbacks* log;
  int32_t include_owner_texts;
  uint8_t staging[FDE_STAGING_SIZE];
  int32_t options;
  int32_t flush_limit;
  int32_t flush_count;
  int32_t flushing_disabled;
  int32_t received_count;
  const char* peer;  // named in 41115 reports ("peer" until set); borrowed
};

// A codec with deflate (level 4) and inflate streams, or null (41200 when a stream could not be set up;
// nothing reported when the codec itself could not be allocated).
manifest_codec* fde_codec_create(const tecl_callbacks* log, int32_t include_owner_texts, int32_t flush_limit,
                                 int32_t options);
void fde_codec_free(manifest_codec* codec);

// The item's file header in staging (FDE_STAGING_SIZE bytes); its padded length, or -1 when it does
// not fit a record.
int32_t fde_encode_header(const manifest_codec* codec, const manifest_item* item, uint8_t* staging);
// The item's file response (16 or 64 bytes) into out; its length.
int32_t fde_encode_response(const manifest_item* item, uint8_t* out);

// Compresses one header (item) or finishes the header stream (null). 0 or the status.
int32_t fde_deflate_descriptor(manifest_codec* codec, const manifest_item* item, fde_buffer_provider provider,
                               void* provider_context);
// Compresses one response (item) or finishes the response stream (null). 0 or the status.
int32_t fde_build_disposition(manifest_codec* codec, const manifest_item* item, fde_buffer_provider provider,
                              void* provider_context);
// Hands the header element over and installs a fresh one (kept when it holds fewer than 16 bytes).
// 1, or 0 when no element could be had (status -4).
int32_t fde_flush_manifest(manifest_codec* codec, fde_buffer_provider provider, void* provider_context);

// Decompresses a received element of headers (null: the end of the stream) and hands each complete
// header to the consumer. 0 or the status.
int32_t fde_inflate_element(manifest_codec* codec, const data_element* element, fde_header_consumer consumer,
                            void* consumer_context);
// The same for responses.
int32_t fde_inflate_responses(manifest_codec* codec, const data_element* element, fde_response_consumer consumer,
                              void* consumer_context);
