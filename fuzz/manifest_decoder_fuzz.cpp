// Fuzzes the manifest decoder, the engine's main parser of peer input. The first byte picks the
// direction (file headers or file responses), the flush limit and the element size; the rest is taken
// two ways: compressed here (so that the record parser sees the bytes as inflated records) and as a
// compressed stream of its own (so that inflate sees them). Every item handed out must carry a
// NUL-terminated name, and a full header must re-encode.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/session/manifest_codec.h"

namespace {

int32_t take_header(void* context, manifest_item* item) {
  auto* codec = static_cast<manifest_codec*>(context);
  if (item->attributes == nullptr || item->attributes->name == nullptr) __builtin_trap();
  if (strlen(item->attributes->owner) >= ITEM_OWNER_SIZE || strlen(item->attributes->group) >= ITEM_GROUP_SIZE)
    __builtin_trap();
  if (item->state == ITEM_SEND && fde_encode_header(codec, item, codec->staging) < FILE_HEADER_FIXED_SIZE)
    __builtin_trap();
  manifest_item_free(item);
  return 1;
}

int32_t take_response(void*, const file_response* response) {
  if (response->length < FILE_RESPONSE_V1_SIZE) __builtin_trap();
  return 1;
}

void feed(const std::vector<uint8_t>& stream, bool headers, int32_t flush_limit, size_t piece) {
  manifest_codec* codec = fde_codec_create(nullptr, 0, flush_limit, FDE_OPTION_WATCH_PEER | FDE_OPTION_REQUEST_KIND_2);
  if (codec == nullptr) return;
  auto* element = static_cast<data_element*>(calloc(1, sizeof(data_element)));
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    memcpy(element->wire + DATA_ELEMENT_HEADER_SIZE, stream.data() + at, n);
    element->length = static_cast<int32_t>(n);
    const int32_t status = headers ? fde_inflate_element(codec, element, &take_header, codec)
                                   : fde_inflate_responses(codec, element, &take_response, nullptr);
    if (status != 0) break;
  }
  if (headers) {
    fde_inflate_element(codec, nullptr, &take_header, codec);
  } else {
    fde_inflate_responses(codec, nullptr, &take_response, nullptr);
  }
  free(element);
  fde_codec_free(codec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const bool headers = (data[0] & 1) == 0;
  const int32_t flush_limit = (data[0] >> 1) & 3;
  const size_t piece = (data[0] & 0x80) != 0 ? 61 : FDE_ELEMENT_PAYLOAD;
  std::vector<uint8_t> body(data + 1, data + size);

  feed(body, headers, flush_limit, piece);

  std::vector<uint8_t> compressed(compressBound(static_cast<uLong>(body.size())) + 64);
  uLongf length = static_cast<uLongf>(compressed.size());
  if (compress2(compressed.data(), &length, body.data(), static_cast<uLong>(body.size()), 4) == Z_OK) {
    compressed.resize(length);
    feed(compressed, headers, flush_limit, piece);
  }
  return 0;
}
