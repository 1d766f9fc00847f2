/*
 * Packs file headers and file responses into compressed data elements, and unpacks them again for
 * a consumer. Sending runs from an encode function through the staging area and deflate_record
 * into the current output element, which provide exchanges for a fresh one. Receiving runs through
 * inflate_loop into a buffer, from which process_headers or process_responses take complete
 * records while compact keeps the partial rest. Headers and responses share one deflate and one
 * inflate stream, but each has a status that, once non-zero, stops its later calls. A null item or
 * null element ends a direction.
 */
#include "engine/session/manifest_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/path_normalize.h"

namespace {

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format.
void codec_log(const manifest_codec* codec, const char* format, ...) __attribute__((format(printf, 2, 3)));
void codec_log(const manifest_codec* codec, const char* format, ...) {
  if (codec->log == nullptr || codec->log->log.function == nullptr) return;
  // Longer messages are cut to fit: vsnprintf stops at the buffer's size and still terminates the
  // text.
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // The finished text is passed as an argument, not as the format, since a file name in it may
  // contain percent signs.
  codec->log->log.function(codec->log->log.user_data, "%s", text);
}

// Does nothing when no reporter is set, so callers need no check. The do/while makes the macro a
// single statement, fit for an if without braces.
#define CODEC_REPORT(codec, code, ...)                                                                    \
  do {                                                                                                  \
    if ((codec)->log != nullptr && (codec)->log->event_reporter.function != nullptr)                     \
      (codec)->log->event_reporter.function((codec)->log->event_reporter.user_data, (code), 0, "", "",  \
                                            __VA_ARGS__);                                              \
  } while (0)

void report_memory(const manifest_codec* codec) {
  CODEC_REPORT(codec, 41200, "%s", "");
}

// The reason in what goes to the log only; the event carries the element type and the peer's name.
void report_malformed(const manifest_codec* codec, int32_t type, const char* what) {
  codec_log(codec, "Refusing a malformed %s record: %s\n", type == ELEMENT_MANIFEST_INFO ? "file header" : "file response",
            what);
  CODEC_REPORT(codec, 41115, "type='%s' server='%s'", element_type_name(type), codec->peer);
}

// Writes the lowest byte last and works backwards: 0x1234 in 2 bytes becomes 12 34. Bits beyond
// the given width are dropped.
void put_be(uint8_t* at, uint64_t value, int32_t bytes) {
  for (int32_t i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t get_be(const uint8_t* at, int32_t bytes) {
  uint64_t value = 0;
  for (int32_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

// A size or identity as the unsigned 64-bit wire number: negative and NaN give 0, beyond 2^64 all ones.
uint64_t double_to_u64(double value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // here.
  if (!(value > 0)) return 0;
  // The limits are tested before the cast because converting a double outside the target's range
  // is undefined in C++.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

// Clamps to the signed range and gives 0 for NaN. NaN passes the negated test like a very small
// number, and value != value then tells the two apart.
int64_t double_to_i64(double value) {
  if (!(value > -9223372036854775808.0)) return value != value ? 0 : INT64_MIN;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(value);
}

// Rounds up to a multiple of 8, as process_headers demands of record lengths: 61 becomes 64 and 64
// stays.
int32_t pad8(int32_t length) { return (length + 7) & ~7; }

// Output element bookkeeping: the used count is the element's length, the free count its remaining.
void element_setup(data_element* element, int32_t type) {
  // length and remaining must add up to the payload size from here on, with position just behind
  // the last byte used.
  element->wire[0] = static_cast<uint8_t>(type);
  element->length = 0;
  element->remaining = FDE_ELEMENT_PAYLOAD;
  element->position = element->wire + DATA_ELEMENT_HEADER_SIZE;
}

// Writes the final payload length into the element's header, high byte first. It has to run before
// the element leaves the codec, which provide takes care of.
void element_seal(data_element* element) {
  element->wire[2] = static_cast<uint8_t>(element->length >> 8);
  element->wire[3] = static_cast<uint8_t>(element->length);
}

// Trades the current element, null if there is none, for what the provider returns. The codec
// drops its pointer before the call, so after a failure it no longer refers to an element it has
// given away. The caller must prepare the new element with element_setup and store it.
data_element* provide(manifest_codec* codec, fde_buffer_provider provider, void* context, int32_t kind) {
  data_element* current = codec->output_element;
  if (current != nullptr) element_seal(current);
  codec->output_element = nullptr;
  return provider(context, current, kind);
}

int32_t request_kind(const manifest_codec* codec) {
  return FDE_PROVIDE_NEXT + ((codec->options & FDE_OPTION_REQUEST_KIND_2) != 0 ? 1 : 0);
}

// Runs deflate over the staged input into output elements. Returns the new status.
int32_t deflate_record(manifest_codec* codec, int32_t length, bool flush_point, int32_t type,
                       fde_buffer_provider provider, void* context) {
  z_stream* z = &codec->deflate_stream;
  // At a flush point, an element with no more room than this is exchanged. zlib has completed a
  // sync flush only when output room is left over, so the loop goes on until more than the reserve
  // remains.
  const int32_t reserve = flush_point ? FDE_FLUSH_RESERVE : 0;
  z->next_in = codec->staging;
  z->avail_in = static_cast<uInt>(length);
  int32_t status = 0;
  for (;;) {
    data_element* out = codec->output_element;
    // Without a flush point the record is done once its input is taken, though zlib may hold back
    // output that appears only with later records.
    if (z->avail_in == 0 && (!flush_point || (out != nullptr && out->remaining > reserve))) break;
    if (out == nullptr || out->remaining <= reserve) {
      // fde_flush_manifest prepares and stores the new element itself; for responses the same is
      // done here by hand.
      if (type == ELEMENT_MANIFEST_INFO) {
        if (fde_flush_manifest(codec, provider, context) == 0) return FDE_STATUS_MEMORY;
      } else {
        data_element* fresh = provide(codec, provider, context, request_kind(codec));
        if (fresh == nullptr) return FDE_STATUS_MEMORY;
        element_setup(fresh, type);
        codec->output_element = fresh;
      }
      out = codec->output_element;
    }
    z->next_out = out->position;
    z->avail_out = static_cast<uInt>(out->remaining);
    const int32_t result = deflate(z, flush_point ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    // The drop in free room is what deflate wrote. The three fields move together: element_seal
    // sends length, and the next call writes at position.
    const int32_t produced = out->remaining - static_cast<int32_t>(z->avail_out);
    out->length += produced;
    out->remaining -= produced;
    out->position += produced;
    if (result == Z_BUF_ERROR) break;  // nothing left to do (a repeated flush)
    if (result != Z_OK) {
      status = result;
      break;
    }
  }
  return status;
}

// Ends the deflate stream and hands over the last element. The stream has a header and a trailer
// even without records, so at least one element is needed.
int32_t finish_direction(manifest_codec* codec, int32_t type, fde_buffer_provider provider, void* context) {
  z_stream* z = &codec->deflate_stream;
  z->next_in = nullptr;
  z->avail_in = 0;
  int32_t status = 0;
  for (;;) {
    data_element* out = codec->output_element;
    // Here an element is filled to its last byte, with no reserve, as no sync flush follows.
    if (out == nullptr || out->remaining == 0) {
      data_element* fresh = provide(codec, provider, context, request_kind(codec));
      if (fresh == nullptr) {
        status = FDE_STATUS_MEMORY;
        break;
      }
      element_setup(fresh, type);
      codec->output_element = out = fresh;
    }
    z->next_out = out->position;
    z->avail_out = static_cast<uInt>(out->remaining);
    const int32_t result = deflate(z, Z_FINISH);
    const int32_t produced = out->remaining - static_cast<int32_t>(z->avail_out);
    out->length += produced;
    out->remaining -= produced;
    out->position += produced;
    if (result == Z_STREAM_END) break;
    // Z_OK under Z_FINISH means that the output room ran out, so the loop continues with a new
    // element.
    if (result != Z_OK) {
      status = result;
      break;
    }
  }
  // A partly filled element goes out even after a deflate error. When the provider had none to
  // give, there is nothing to hand over and this is skipped.
  if (codec->output_element != nullptr) provide(codec, provider, context, FDE_PROVIDE_LAST);
  return status;
}

// Copies a NUL-terminated text of the string area that starts at `offset` (relative) into a new string.
// 1 done, 0 malformed, -1 no memory.
int32_t take_text(const uint8_t* area, int32_t area_size, int32_t offset, char** slot) {
  // An offset equal to the area size is already outside, because even an empty text needs its
  // terminator.
  if (offset < 0 || offset >= area_size) return 0;
  // The terminator has to lie within the area; otherwise copying the text would read on into
  // whatever follows the record.
  const void* end = memchr(area + offset, 0, static_cast<size_t>(area_size - offset));
  if (end == nullptr) return 0;
  return manifest_item_set_text(slot, reinterpret_cast<const char*>(area + offset)) == 0 ? 1 : -1;
}

// Like take_text, but into a field inside the item, so it cannot run out of memory and returns
// only 1 or 0.
int32_t take_fixed(const uint8_t* area, int32_t area_size, int32_t offset, char* field, int32_t field_size) {
  if (offset < 0 || offset >= area_size) return 0;
  const void* end = memchr(area + offset, 0, static_cast<size_t>(area_size - offset));
  if (end == nullptr) return 0;
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - (area + offset));
  // The terminator must fit as well: a field of 8 takes at most 7 characters. Longer text is
  // refused rather than cut.
  if (length >= static_cast<size_t>(field_size)) return 0;
  memcpy(field, area + offset, length + 1);
  return 1;
}

// Uses the result codes of take_text but has no malformed case, so it returns 1 or -1.
int32_t normalise_name(const char* text, char** slot) {
  char normal[PATH_BUFFER_SIZE];
  path_normalize_ex(text, normal, 1, 1);
  return manifest_item_set_text(slot, normal) == 0 ? 1 : -1;
}

// Parses one complete header record. Returns the item, or null with *why set (null why: no memory).
manifest_item* parse_header(const uint8_t* record, int32_t length, const char** why) {
  *why = nullptr;
  // process_headers has checked that the whole record is in the buffer, that it has at least 8
  // bytes and that its version is 1, so bytes 5 to 7 can be read here.
  manifest_item* item = manifest_item_alloc();
  if (item == nullptr) return nullptr;
  item_attributes* a = item->attributes;
  int32_t ok = 1;
  // The short form carries a name and nothing else. The item's state records which form arrived.
  if (record[5] == 1) {
    item->state = ITEM_SYNC_INFO;
    const uint8_t* name = record + FILE_HEADER_NAME_ONLY_OFFSET;
    if (memchr(name, 0, static_cast<size_t>(length - FILE_HEADER_NAME_ONLY_OFFSET)) == nullptr) {
      *why = "name without terminator";
    } else {
      ok = normalise_name(reinterpret_cast<const char*>(name), &a->name);
    }
  } else if (length < FILE_HEADER_FIXED_SIZE + 1) {
    *why = "length below the fixed part";
  } else {
    item->state = ITEM_SEND;
    a->restartable = record[6];
    if (record[7] != 0) item->flags |= ITEM_MARKER;
    item->sequence = static_cast<uint32_t>(get_be(record + 8, 4));
    a->access_time = get_be(record + 12, 4);
    a->modify_time = get_be(record + 16, 4);
    a->windows_attributes = static_cast<uint32_t>(get_be(record + 20, 4));
    // Sizes and identities are kept as doubles, which are exact only up to 2^53; larger numbers
    // are rounded.
    a->size = static_cast<double>(get_be(record + 24, 8));
    a->file_id = static_cast<double>(get_be(record + 32, 8));
    a->mode = static_cast<uint16_t>(get_be(record + 40, 2));
    a->status_word = static_cast<uint16_t>(get_be(record + 42, 2));
    a->device = static_cast<uint32_t>(get_be(record + 44, 4));
    a->source_stamp = static_cast<uint32_t>(get_be(record + 48, 4));
    // The offsets count from the start of the string area. The name stands at offset 0, so 0 is
    // free to mean that a part is absent.
    const int32_t link = static_cast<int32_t>(get_be(record + 52, 2));
    const int32_t owner = static_cast<int32_t>(get_be(record + 54, 2));
    const int32_t group = static_cast<int32_t>(get_be(record + 56, 2));
    const int32_t extra1 = static_cast<int32_t>(get_be(record + 58, 2));
    const int32_t extra2 = static_cast<int32_t>(get_be(record + 60, 2));
    const int32_t blob = static_cast<int32_t>(get_be(record + 62, 2));
    const uint32_t blob_length = static_cast<uint32_t>(get_be(record + 64, 4));
    const uint8_t* area = record + FILE_HEADER_FIXED_SIZE;
    const int32_t area_size = length - FILE_HEADER_FIXED_SIZE;
    // The chain stops at the first malformed part and sets *why. When a copy fails for memory, ok
    // becomes -1, the later branches are skipped because they need ok > 0, and *why stays null,
    // which tells the caller that memory was the cause.
    if (memchr(area, 0, static_cast<size_t>(area_size)) == nullptr) {
      *why = "name without terminator";
    } else if (link != 0 && (ok = take_text(area, area_size, link, &a->link_target)) == 0) {
      *why = "link target outside the record";
    } else if (ok > 0 && owner != 0 && take_fixed(area, area_size, owner, a->owner, ITEM_OWNER_SIZE) == 0) {
      *why = "owner text outside the record or too long";
    } else if (ok > 0 && group != 0 && take_fixed(area, area_size, group, a->group, ITEM_GROUP_SIZE) == 0) {
      *why = "group text outside the record or too long";
    } else if (ok > 0 && extra1 != 0 && (ok = take_text(area, area_size, extra1, &a->extra_text_1)) == 0) {
      *why = "extra text outside the record";
    } else if (ok > 0 && extra2 != 0 && (ok = take_text(area, area_size, extra2, &a->extra_text_2)) == 0) {
      *why = "extra text outside the record";
    } else if (ok > 0 && blob != 0 &&
               (blob >= area_size || blob_length > static_cast<uint32_t>(area_size - blob))) {
      *why = "blob outside the record";
    } else if (ok > 0) {
      // An offset with length 0 counts as no blob. The range was checked above, with the offset
      // tested first so that the subtraction there could not go negative.
      if (blob != 0 && blob_length > 0) {
        a->blob = static_cast<uint8_t*>(malloc(blob_length));
        if (a->blob == nullptr) {
          ok = -1;
        } else {
          memcpy(a->blob, area + blob, blob_length);
          a->blob_length = static_cast<int32_t>(blob_length);
        }
      }
      if (ok > 0) ok = normalise_name(reinterpret_cast<const char*>(area), &a->name);
    }
  }
  // Freeing the item here covers both failures, so a half-filled item does not reach the caller.
  if (*why != nullptr || ok <= 0) {
    manifest_item_free(item);
    return nullptr;
  }
  return item;
}

// Makes sure there is an inflate buffer; null when it cannot be had (reported).
fde_inflate_buffer* ensure_buffer(manifest_codec* codec) {
  // Allocated on first use and kept until fde_codec_free. From here on free_count and used_count
  // add up to the capacity.
  if (codec->inflate_buffer == nullptr) {
    codec->inflate_buffer = static_cast<fde_inflate_buffer*>(malloc(sizeof(fde_inflate_buffer)));
    if (codec->inflate_buffer == nullptr) {
      report_memory(codec);
      return nullptr;
    }
    codec->inflate_buffer->free_count = FDE_INFLATE_CAPACITY;
    codec->inflate_buffer->used_count = 0;
  }
  return codec->inflate_buffer;
}

// Moves the unread tail to the front, with memmove because source and target may overlap. With 100
// bytes used and 64 consumed, 36 bytes move and the rest of the capacity is free again.
void compact(fde_inflate_buffer* buffer, int32_t consumed) {
  const int32_t remainder = buffer->used_count - consumed;
  if (consumed > 0 && remainder > 0) memmove(buffer->data, buffer->data + consumed, static_cast<size_t>(remainder));
  buffer->used_count = remainder;
  buffer->free_count = FDE_INFLATE_CAPACITY - remainder;
}

// Parses the complete header records of the buffer. 0, or the status that stops the direction.
int32_t process_headers(manifest_codec* codec, fde_header_consumer consumer, void* context) {
  fde_inflate_buffer* buffer = ensure_buffer(codec);
  if (buffer == nullptr) return FDE_STATUS_MEMORY;
  int32_t at = 0;
  int32_t status = 0;
  // The length field takes four bytes, so with fewer than five there is nothing to judge yet.
  while (buffer->used_count - at > 4) {
    const uint8_t* record = buffer->data + at;
    const uint32_t length = static_cast<uint32_t>(get_be(record, 4));
    const int32_t remaining = buffer->used_count - at;
    // A length beyond the buffer has to be refused at once, as such a record could never become
    // complete. The minimum of 8 covers the bytes read before the name.
    if (length < 8 || (length & 7) != 0 || length > static_cast<uint32_t>(FDE_INFLATE_CAPACITY)) {
      report_malformed(codec, ELEMENT_MANIFEST_INFO, "record length not a positive multiple of 8 within 65528");
      status = FDE_STATUS_REFUSED;
      break;
    }
    // The record is still incomplete. It stays where it is, compact moves it to the front, and the
    // next call starts with it.
    if (length > static_cast<uint32_t>(remaining)) break;
    if (record[4] != 1) {
      CODEC_REPORT(codec, 41201, "ver='%d'", record[4]);
      status = FDE_STATUS_REFUSED;
      break;
    }
    const char* why = nullptr;
    manifest_item* item = parse_header(record, static_cast<int32_t>(length), &why);
    if (item == nullptr) {
      if (why != nullptr) {
        report_malformed(codec, ELEMENT_MANIFEST_INFO, why);
        status = FDE_STATUS_REFUSED;
      } else {
        report_memory(codec);
        status = FDE_STATUS_MEMORY;
      }
      break;
    }
    // Advanced before the consumer runs, so a record counts as consumed even if the consumer
    // refuses it.
    at += static_cast<int32_t>(length);
    if (item->state == ITEM_SEND) {
      const item_attributes* a = item->attributes;
      codec_log(codec, "Processed file header for file '%s' sq=%d md=%o sz=%.0f\n", a->name,
                static_cast<int32_t>(item->sequence), a->mode, a->size);
    }
    // inflate_loop resets the count on each call, so this counts the headers handled for one
    // element. A peer that flushes every 10 headers gives at most 10, and the 11th shows that it
    // does not. Disabling the flushing affects both inflate_loop, which stops working through the
    // buffer after each element, and fde_build_disposition, which stops making flush points.
    if ((codec->options & FDE_OPTION_WATCH_PEER) != 0) {
      ++codec->received_count;
      if (codec->received_count > codec->flush_limit && codec->flushing_disabled == 0) {
        codec_log(codec,
                  "*** NOTE *** Disabling preemptive manifest flushing -- peer agent appears to not comply "
                  "with flush limit (%d)\n",
                  codec->flush_limit);
        codec->flushing_disabled = 1;
      }
    }
    // The item is handed over here and not touched again, even when the consumer returns 0 to stop
    // the direction.
    if (consumer(context, item) == 0) {
      status = FDE_STATUS_REFUSED;
      break;
    }
  }
  // Runs after errors too, so the counts stay consistent and records already delivered are not
  // delivered again.
  compact(buffer, at);
  return status;
}

// The counterpart of process_headers for responses, whose length field has 2 bytes and whose
// version stands in byte 3. There is no multiple-of-8 rule here.
int32_t process_responses(manifest_codec* codec, fde_response_consumer consumer, void* context) {
  fde_inflate_buffer* buffer = ensure_buffer(codec);
  if (buffer == nullptr) return FDE_STATUS_MEMORY;
  int32_t at = 0;
  int32_t status = 0;
  while (buffer->used_count - at >= 2) {
    const uint8_t* record = buffer->data + at;
    const int32_t length = static_cast<int32_t>(get_be(record, 2));
    const int32_t remaining = buffer->used_count - at;
    // The minimum covers the fields read below for version 1, the last of which ends at byte 16.
    if (length < FILE_RESPONSE_V1_SIZE || length > FDE_INFLATE_CAPACITY) {
      report_malformed(codec, ELEMENT_MANIFEST_RESPONSE, "record length below 16 or beyond 65528");
      status = FDE_STATUS_REFUSED;
      break;
    }
    if (length > remaining) break;
    const uint8_t version = record[3];
    if (version != 1 && version != 2) {
      CODEC_REPORT(codec, 41203, "ver='%d'", version);
      status = FDE_STATUS_REFUSED;
      break;
    }
    // Without this check the end block copied below would reach into the next record or past the
    // data received.
    if (version == 2 && length < FILE_RESPONSE_V2_SIZE) {
      report_malformed(codec, ELEMENT_MANIFEST_RESPONSE, "version 2 record shorter than 64 bytes");
      status = FDE_STATUS_REFUSED;
      break;
    }
    // Lives on the stack, so the consumer may use the pointer only during its call and must copy
    // what it wants to keep.
    file_response response{};
    response.length = static_cast<uint16_t>(length);
    response.disposition = record[2];
    response.version = version;
    response.sequence = static_cast<uint32_t>(get_be(record + 4, 4));
    // The offset travels in two's complement, so the cast brings back negative values: eight bytes
    // of FF give -1.
    response.checkpoint_offset = static_cast<int64_t>(get_be(record + 8, 8));
    if (version == 2) {
      memcpy(response.end_block.wire, record + FILE_RESPONSE_V1_SIZE, END_BLOCK_INFO_SIZE);
      response.end_block_start = end_block_start(&response.end_block);
      response.end_block_length = end_block_length(&response.end_block);
      response.digest_id = end_block_digest_id(&response.end_block);
    }
    // Steps by the stated length, so bytes behind the fields known here are skipped.
    at += length;
    if (consumer(context, &response) == 0) {
      status = FDE_STATUS_REFUSED;
      break;
    }
  }
  compact(buffer, at);
  return status;
}

// The inflate loop shared by both directions. `sync` tells whether each element ends at a flush point.
int32_t inflate_loop(manifest_codec* codec, const data_element* element, fde_header_consumer header_consumer,
                     fde_response_consumer response_consumer, void* context) {
  const bool headers = header_consumer != nullptr;
  // A reference, so an error found below is stored in the codec and the next call for the same
  // direction returns it at once.
  int32_t& status = headers ? codec->header_status : codec->response_status;
  if (status != 0) return status;
  auto process = [&]() -> int32_t {
    return headers ? process_headers(codec, header_consumer, context)
                   : process_responses(codec, response_consumer, context);
  };
  // Asked again after each round of processing, because process_headers can disable flushing in
  // the middle of an element.
  auto sync_now = [&]() { return headers ? codec->flushing_disabled == 0 : codec->flush_limit > 0; };
  z_stream* z = &codec->inflate_stream;
  if (headers) codec->received_count = 0;
  // A null element means that no input will follow; the loop then draws out what zlib still holds
  // and expects the stream to be complete.
  if (element != nullptr) {
    const int32_t length = element->length < 0 ? 0 : element->length;
    z->next_in = const_cast<Bytef*>(element->wire + DATA_ELEMENT_HEADER_SIZE);
    // The length is limited to what an element can hold, so inflate does not read past it.
    z->avail_in = static_cast<uInt>(length > DATA_ELEMENT_PAYLOAD_ROOM ? DATA_ELEMENT_PAYLOAD_ROOM : length);
  } else {
    z->next_in = nullptr;
    z->avail_in = 0;
  }
  bool sync = sync_now();
  bool ended = false;
  while (status == 0) {
    fde_inflate_buffer* buffer = codec->inflate_buffer;
    // All input is taken. With sync the loop still continues while the buffer is full, since
    // inflate may have more output waiting; free room shows that it has none. Without sync that
    // output waits for the next call.
    if (element != nullptr && z->avail_in == 0 && (!sync || (buffer != nullptr && buffer->free_count > 0))) break;
    // Working through the records makes room. On the first call the buffer does not exist yet, and
    // process creates it.
    if (buffer == nullptr || buffer->free_count == 0) {
      status = process();
      if (status != 0) break;
      buffer = codec->inflate_buffer;
      sync = sync_now();
      if (buffer->free_count == 0) break;  // cannot happen: a full buffer always holds a record
    }
    const uInt before_in = z->avail_in;
    z->next_out = buffer->data + buffer->used_count;
    z->avail_out = static_cast<uInt>(buffer->free_count);
    const int32_t result = inflate(z, element == nullptr || sync ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    const int32_t produced = buffer->free_count - static_cast<int32_t>(z->avail_out);
    buffer->used_count += produced;
    buffer->free_count -= produced;
    // Tells a call that moved data from one that could do nothing; without it the loop could spin
    // on the same result.
    const bool progress = produced > 0 || z->avail_in != before_in;
    if (result == Z_STREAM_END) {
      ended = true;
      // Input behind the end of the stream gets one more call, which makes no progress and ends
      // the loop, so such bytes are ignored.
      if (element == nullptr || !progress) break;
      continue;
    }
    if (result == Z_NEED_DICT) {
      // No preset dictionary is ever supplied here, so a stream that asks for one cannot be
      // decoded.
      status = Z_DATA_ERROR;
    } else if (result == Z_BUF_ERROR) {
      // With an element this only means that zlib wants more input, which the next element brings.
      // Without one there is no more to come, so the stream was cut short.
      if (!progress) {
        if (element == nullptr) status = Z_BUF_ERROR;  // the stream ends before its end
        break;
      }
    } else if (result != Z_OK) {
      status = result;
    }
    if (ended && !progress) break;
  }
  // Delivers the records that are complete by now: at the end of the stream, or after each element
  // while flushing is on. Otherwise they wait until the buffer fills up.
  if (status == 0 && (element == nullptr || (sync && codec->inflate_buffer != nullptr &&
                                             codec->inflate_buffer->free_count > 0))) {
    status = process();
  }
  // A refusal is not reported here, as the process functions report malformed records and wrong
  // versions where they find them.
  if (status == FDE_STATUS_MEMORY) {
    report_memory(codec);
  } else if (status != 0 && status != FDE_STATUS_REFUSED) {
    CODEC_REPORT(codec, headers ? 41207 : 41206, "error='%d'", status);
  }
  return status;
}

}  // namespace

// calloc sets both statuses to 0, leaves the element and buffer pointers null, and selects zlib's
// default allocators. The log is kept as a pointer, so it must outlive the codec.
manifest_codec* fde_codec_create(const tecl_callbacks* log, int32_t include_owner_texts, int32_t flush_limit,
                                 int32_t options) {
  auto* codec = static_cast<manifest_codec*>(calloc(1, sizeof(manifest_codec)));
  if (codec == nullptr) return nullptr;
  codec->log = log;
  codec->include_owner_texts = include_owner_texts;
  // A limit of 0 turns flush points off, and a negative one is treated the same way.
  codec->flush_limit = flush_limit < 0 ? 0 : flush_limit;
  codec->options = options;
  codec->flushing_disabled = codec->flush_limit == 0 ? 1 : 0;
  codec->peer = "peer";
  const int32_t d = deflateInit(&codec->deflate_stream, 4);
  // Tried only when deflate was set up, so on failure the deflate stream is the only one that may
  // need ending.
  const int32_t i = d == Z_OK ? inflateInit(&codec->inflate_stream) : Z_MEM_ERROR;
  if (d != Z_OK || i != Z_OK) {
    if (d == Z_OK) deflateEnd(&codec->deflate_stream);
    CODEC_REPORT(codec, 41200, "%s", "");
    free(codec);
    return nullptr;
  }
  return codec;
}

// An output element still held is not handed back here, so a sending direction should first be
// ended with a null item.
void fde_codec_free(manifest_codec* codec) {
  if (codec == nullptr) return;
  deflateEnd(&codec->deflate_stream);
  inflateEnd(&codec->inflate_stream);
  free(codec->inflate_buffer);
  free(codec);
}

// Returns the record's length, or -1 when it does not fit. The staging memory must have room for
// FDE_STAGING_SIZE bytes.
int32_t fde_encode_header(const manifest_codec* codec, const manifest_item* item, uint8_t* staging) {
  const item_attributes* a = item->attributes;
  const char* name = manifest_item_target_name(item);
  const size_t name_size = strlen(name) + 1;
  // Items in other states are sent in the short form, with byte 5 set to 1 and only the name.
  if (item->state != ITEM_DESCRIBED && item->state != ITEM_SEND) {
    if (name_size > static_cast<size_t>(FDE_STAGING_SIZE - 8)) return -1;
    const int32_t length = pad8(FILE_HEADER_NAME_ONLY_OFFSET + static_cast<int32_t>(name_size));
    // Clearing the whole padded length first makes the unused bytes zero, so no remains of an
    // earlier record are sent.
    memset(staging, 0, static_cast<size_t>(length));
    put_be(staging, static_cast<uint32_t>(length), 4);
    staging[4] = 1;
    staging[5] = 1;
    memcpy(staging + FILE_HEADER_NAME_ONLY_OFFSET, name, name_size);
    return length;
  }
  // The string area and the offsets of its optional parts.
  const char* parts[5] = {a->link_target, nullptr, nullptr, nullptr, nullptr};
  // Owner texts and the blob exclude each other: with_blob below requires this option to be off.
  if (codec->include_owner_texts != 0) {
    parts[1] = a->owner[0] != '\0' ? a->owner : nullptr;
    parts[2] = a->group[0] != '\0' ? a->group : nullptr;
    parts[3] = a->extra_text_1;
    parts[4] = a->extra_text_2;
  }
  const bool with_blob = codec->include_owner_texts == 0 && a->blob != nullptr && a->blob_length > 0;
  // With the name "a.txt" (6 bytes with its zero), a link target "b" gets offset 6 and an owner
  // "bob" offset 8, making an area of 12 bytes. The name takes at least one byte, so a part that
  // is present cannot get offset 0.
  uint32_t offsets[6] = {0, 0, 0, 0, 0, 0};
  size_t area = name_size;
  for (int32_t p = 0; p < 5; ++p) {
    if (parts[p] == nullptr) continue;
    offsets[p] = static_cast<uint32_t>(area);
    area += strlen(parts[p]) + 1;
  }
  if (with_blob) {
    offsets[5] = static_cast<uint32_t>(area);
    area += static_cast<size_t>(a->blob_length);
  }
  // The record has 16 bits for each offset. A part starting beyond 65535 is refused, as a
  // shortened offset would point into the wrong text.
  for (uint32_t offset : offsets) {
    if (offset > 0xFFFF) return -1;
  }
  if (area > static_cast<size_t>(FDE_STAGING_SIZE - FILE_HEADER_FIXED_SIZE - 8)) return -1;
  const int32_t length = pad8(FILE_HEADER_FIXED_SIZE + static_cast<int32_t>(area));
  memset(staging, 0, static_cast<size_t>(length));
  put_be(staging, static_cast<uint32_t>(length), 4);
  staging[4] = 1;
  staging[5] = 0;
  staging[6] = a->restartable != 0 ? 1 : 0;
  staging[7] = (item->flags & ITEM_MARKER) != 0 ? 1 : 0;
  put_be(staging + 8, item->sequence, 4);
  // Only the low 32 bits of the times are sent, matching the 4 bytes parse_header reads.
  put_be(staging + 12, a->access_time & 0xFFFFFFFFu, 4);
  put_be(staging + 16, a->modify_time & 0xFFFFFFFFu, 4);
  put_be(staging + 20, a->windows_attributes, 4);
  put_be(staging + 24, double_to_u64(a->size), 8);
  put_be(staging + 32, double_to_u64(a->file_id), 8);
  put_be(staging + 40, a->mode, 2);
  put_be(staging + 42, a->status_word, 2);
  put_be(staging + 44, a->device, 4);
  put_be(staging + 48, a->source_stamp, 4);
  // Fills bytes 52 to 63 in the order in which parse_header reads them: link target, owner, group,
  // the two extra texts and the blob.
  for (int32_t p = 0; p < 6; ++p) put_be(staging + 52 + 2 * p, offsets[p], 2);
  put_be(staging + 64, with_blob ? static_cast<uint32_t>(a->blob_length) : 0u, 4);
  uint8_t* text = staging + FILE_HEADER_FIXED_SIZE;
  memcpy(text, name, name_size);
  for (int32_t p = 0; p < 5; ++p) {
    if (parts[p] != nullptr) memcpy(text + offsets[p], parts[p], strlen(parts[p]) + 1);
  }
  // The blob has no terminator; its length at byte 64 marks its end.
  if (with_blob) memcpy(text + offsets[5], a->blob, static_cast<size_t>(a->blob_length));
  return length;
}

// An item with an end block makes a version 2 record of 64 bytes, another a version 1 record of
// 16, so out needs room for 64. There is no failure case.
int32_t fde_encode_response(const manifest_item* item, uint8_t* out) {
  const bool v2 = item->end_block != nullptr;
  const int32_t length = v2 ? FILE_RESPONSE_V2_SIZE : FILE_RESPONSE_V1_SIZE;
  put_be(out, static_cast<uint32_t>(length), 2);
  out[2] = disposition_for_item(item);
  out[3] = v2 ? 2 : 1;
  put_be(out + 4, item->sequence, 4);
  put_be(out + 8, static_cast<uint64_t>(double_to_i64(item->checkpoint_offset)), 8);
  if (v2) memcpy(out + FILE_RESPONSE_V1_SIZE, item->end_block->wire, END_BLOCK_INFO_SIZE);
  return length;
}

// Hands the current element to the provider and starts a new one. It does not flush zlib, so the
// peer can decode only up to the last flush point. Returns 0 only when no new element can be had,
// and header_status then stops later headers.
int32_t fde_flush_manifest(manifest_codec* codec, fde_buffer_provider provider, void* provider_context) {
  data_element* current = codec->output_element;
  // A nearly empty element is kept and goes on filling, and the call still counts as a success.
  if (current != nullptr && current->length < FDE_MIN_FLUSH_OUTPUT) {
    codec_log(codec, "Skipping manifest element flush because there is not enough output data\n");
    return 1;
  }
  if (current != nullptr) codec_log(codec, "Flushing manifest element (current deflation count is %d)\n", codec->flush_count);
  data_element* fresh = provide(codec, provider, provider_context, request_kind(codec));
  if (fresh == nullptr) {
    codec->header_status = FDE_STATUS_MEMORY;
    return 0;
  }
  element_setup(fresh, ELEMENT_MANIFEST_INFO);
  codec->output_element = fresh;
  return 1;
}

// Sends one header, or ends the stream when item is null. Once header_status is non-zero, further
// calls return it without doing anything.
int32_t fde_deflate_descriptor(manifest_codec* codec, const manifest_item* item, fde_buffer_provider provider,
                               void* provider_context) {
  if (codec->header_status != 0) return codec->header_status;
  if (item == nullptr) {
    int32_t status = finish_direction(codec, ELEMENT_MANIFEST_INFO, provider, provider_context);
    codec->header_status = status;
    return status;
  }
  const int32_t length = fde_encode_header(codec, item, codec->staging);
  // A header that cannot be encoded stops the whole direction rather than being left out.
  if (length < 0) {
    codec->header_status = Z_STREAM_ERROR;
    CODEC_REPORT(codec, 41204, "error='%d'", Z_STREAM_ERROR);
    return codec->header_status;
  }
  bool flush_point = false;
  // With a limit of 3, the third header is a flush point, the count returns to 0 below, and the
  // sixth is the next.
  if (codec->flush_limit > 0) flush_point = ++codec->flush_count >= codec->flush_limit;
  codec->header_status = deflate_record(codec, length, flush_point, ELEMENT_MANIFEST_INFO, provider, provider_context);
  if (codec->header_status == FDE_STATUS_MEMORY) {
    report_memory(codec);
  } else if (codec->header_status != 0) {
    CODEC_REPORT(codec, 41204, "error='%d'", codec->header_status);
  } else {
    codec_log(codec, "Deflated file descriptor for %s: size=%.0f: sequence=%d, chkpt_off=%.0f\n",
              manifest_item_target_name(item), item->attributes->size, static_cast<int32_t>(item->sequence),
              item->checkpoint_offset);
  }
  // After the sync flush the element holds complete records and can leave early. If
  // fde_flush_manifest finds it too small it stays, and the count starts again all the same.
  if (codec->header_status == 0 && flush_point) {
    if (codec->output_element != nullptr && codec->output_element->length >= 1) {
      fde_flush_manifest(codec, provider, provider_context);
    }
    codec->flush_count = 0;
  }
  return codec->header_status;
}

// Sends one response, or ends the stream when item is null. It works like fde_deflate_descriptor
// but has its own status, and needs no length check because a response has one of two fixed sizes.
int32_t fde_build_disposition(manifest_codec* codec, const manifest_item* item, fde_buffer_provider provider,
                              void* provider_context) {
  if (codec->response_status != 0) return codec->response_status;
  if (item == nullptr) {
    int32_t status = finish_direction(codec, ELEMENT_MANIFEST_RESPONSE, provider, provider_context);
    codec->response_status = status;
    return status;
  }
  const int32_t length = fde_encode_response(item, codec->staging);
  bool flush_point = false;
  // Flush points also end once process_headers has found that the peer does not keep to the limit.
  if (codec->flush_limit > 0 && codec->flushing_disabled == 0) flush_point = ++codec->flush_count >= codec->flush_limit;
  codec->response_status =
      deflate_record(codec, length, flush_point, ELEMENT_MANIFEST_RESPONSE, provider, provider_context);
  const uint8_t disposition = disposition_for_item(item);
  if (codec->response_status == FDE_STATUS_MEMORY) {
    report_memory(codec);
  } else if (codec->response_status != 0) {
    CODEC_REPORT(codec, 41202, "error='%d'", codec->response_status);
  } else {
    codec_log(codec, "Deflated file response for %s: disposition=%s, sequence=%d, chkpt_off=%.0f\n",
              manifest_item_target_name(item), disposition_trace_word(disposition),
              static_cast<int32_t>(item->sequence), item->checkpoint_offset);
  }
  // Responses have no minimum size for a flush: an element with even one byte is handed over.
  if (codec->response_status == 0 && flush_point) {
    if (codec->output_element != nullptr && codec->output_element->length >= 1) {
      data_element* fresh = provide(codec, provider, provider_context, request_kind(codec));
      if (fresh == nullptr) {
        codec->response_status = FDE_STATUS_MEMORY;
        report_memory(codec);
      } else {
        element_setup(fresh, ELEMENT_MANIFEST_RESPONSE);
        codec->output_element = fresh;
      }
    }
    codec->flush_count = 0;
  }
  return codec->response_status;
}

// A null consumer is refused because inflate_loop tells headers from responses by which consumer
// is set. The element's type byte is not looked at, so the caller must choose the function that
// suits it.
int32_t fde_inflate_element(manifest_codec* codec, const data_element* element, fde_header_consumer consumer,
                            void* consumer_context) {
  if (consumer == nullptr) return Z_STREAM_ERROR;
  return inflate_loop(codec, element, consumer, nullptr, consumer_context);
}

// Failures are kept in response_status, apart from those of the headers.
int32_t fde_inflate_responses(manifest_codec* codec, const data_element* element, fde_response_consumer consumer,
                              void* consumer_context) {
  if (consumer == nullptr) return Z_STREAM_ERROR;
  return inflate_loop(codec, element, nullptr, consumer, consumer_context);
}
