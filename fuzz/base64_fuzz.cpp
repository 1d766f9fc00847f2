// The Base64 codec.
//
// Properties: any bytes encode to one line of the standard alphabet with "=" padding, of the
// length 4 * ceil(n / 3), and decode back exactly; decoding any text never fails, and text that is
// the encoding of something decodes to it; encodeBytes of a prefix is the encoding of that prefix.

#include <cstdint>
#include <string>
#include <vector>

#include "common/Base64Codec.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Base64Codec codec;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string encoded = codec.encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos);
  FUZZ_CHECK(codec.decodeToString(encoded) == bytes);

  std::vector<unsigned char> out;
  codec.decode(encoded, out);
  FUZZ_CHECK(std::string(out.begin(), out.end()) == bytes);

  const std::vector<unsigned char> vector(data, data + size);
  const auto count = static_cast<std::int32_t>(size / 2);
  FUZZ_CHECK(codec.encodeBytes(vector, count) == codec.encode(bytes.substr(0, static_cast<std::size_t>(count))));
  FUZZ_CHECK(codec.encodeBytes(vector, -1) == codec.encode(""));

  // The bytes as text to decode: whatever it yields, it never fails, and appends to what was there.
  std::vector<unsigned char> decoded{0x42};
  codec.decode(bytes, decoded);
  FUZZ_CHECK(!decoded.empty() && decoded[0] == 0x42);
  return 0;
}
