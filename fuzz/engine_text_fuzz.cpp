// The engine's text parsers that read what peers, servers and the server list send: the tokenizer,
// the number parsers, the URL splitter, numeric address texts, root paths and the escaping of line
// breaks. The first byte chooses the tokenizer flags; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/platform/net_pton.h"
#include "engine/platform/path_root.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/str_lookup.h"
#include "engine/platform/str_number.h"
#include "engine/platform/str_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* t = text.c_str();

  int32_t position = 0;
  int32_t length = 0;
  int32_t kind = 0;
  int guard = 0;
  while (const char* token = str_next_token(t, &position, flags, &length, &kind)) {
    if (token < t || length < 0 || token + length > t + text.size() || ++guard > 100000) abort();
    char copy[64];
    int32_t copy_size = sizeof copy;
    str_copy_token(token, length, kind, copy, &copy_size);
    if (copy_size < 0 || copy_size >= static_cast<int32_t>(sizeof copy)) abort();
  }
  position = 0;
  char out[16];
  int32_t out_size = sizeof out;
  while (str_get_token(t, &position, flags, out, &out_size) > 0 && ++guard < 200000) out_size = sizeof out;

  int32_t i32;
  int64_t i64;
  uint32_t u32;
  uint64_t u64;
  double d;
  str_to_int32(t, &i32);
  str_to_int64(t, &i64);
  str_to_uint32(t, &u32);
  str_to_uint64(t, &u64);
  str_to_double_exp(t, flags % 20 - 10, &d);

  char scheme[16], target[128], relay[128];
  int32_t port = 0;
  if (url_parse(t, scheme, target, relay, &port) == 0 && (port < 1 || port > 65535)) abort();

  uint8_t address[16];
  net_pton(NET_FAMILY_IPV4, t, address);
  net_pton(NET_FAMILY_IPV6, t, address);
  path_is_root(t);

  char* escaped = nullptr;
  str_escape_newlines(t, flags * 4, &escaped);
  free(escaped);
  return 0;
}
