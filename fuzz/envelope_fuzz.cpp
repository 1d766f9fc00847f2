// The encrypted content envelope of page messages, as the receiving side reads and opens it.
//
// Input: the content text of a received message.
//
// Properties:
// - opening any text either gives a plaintext or throws one of the designed errors (std::runtime_error
//   for text that is no JSON and for the cipher, std::length_error for the IV), nothing else;
// - where the quick reading of the common shape answers, the JSON library reads the same two members;
// - the input sealed as a plaintext opens to itself, also with its members reordered and re-spaced, and
//   two seals of it differ.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/SecurityKey.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/AesEnvelope.h"

namespace {

const tessarin::crypto::bytes_t& key() {
  static const tessarin::crypto::bytes_t bytes =
      tessarin::crypto::decode_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  return bytes;
}

void checkOpen(const std::string& text) {
  try {
    messaging::aes_envelope::open(key(), text);
  } catch (const std::length_error&) {
  } catch (const std::runtime_error&) {
  } catch (...) {
    FUZZ_CHECK(!"an error other than the designed ones");
  }
}

void checkReadings(const std::string& text) {
  messaging::aes_envelope::members quick;
  if (!messaging::aes_envelope::scan_plain(text, quick)) return;
  std::string iv, cipherText;
  try {
    messaging::aes_envelope::read_json(text, iv, cipherText);
  } catch (...) {
    FUZZ_CHECK(!"the JSON library refused what the quick reading took");
  }
  FUZZ_CHECK(quick.iv == iv);
  FUZZ_CHECK(quick.cipherText == cipherText);
}

void checkRoundTrip(const std::string& plain) {
  using namespace messaging::aes_envelope;
  const std::string sealed = seal(key(), plain);
  FUZZ_CHECK(open(key(), sealed) == plain);
  FUZZ_CHECK(seal(key(), plain) != sealed);

  members found;
  FUZZ_CHECK(scan_plain(sealed, found));
  FUZZ_CHECK(found.iv.size() == 24);
  const std::string reordered = "\n{ \"cipherText\" :\t\"" + std::string(found.cipherText) + "\" , /* iv */ \"iv\":\"" +
                                std::string(found.iv) + "\"}";
  FUZZ_CHECK(open(key(), reordered) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkOpen(text);
  checkReadings(text);
  checkRoundTrip(text);
  return 0;
}
