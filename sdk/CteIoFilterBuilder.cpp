// The content-encryption I/O chain: the filters of an attribute list.

#include <stdexcept>

#include "common/AesIv.h"
#include "common/OpensslCrypto.h"
#include "common/SecurityKey.h"
#include "sdk/CryptoFilterChain.h"
#include "sdk/CteIoBridge.h"

namespace tessarin {

namespace {

// Turns hexadecimal key and IV text into cipher filters and collects them in a chain. The
// constructor records the direction under the one known type name, and makeFilter uses that map
// both to check the type and to choose encryptor or decryptor.
constexpr const char* kAesCtr = "aes-256-ctr";

}  // namespace

cte_io_filter_builder::cte_io_filter_builder(int direction, cte_io_filter_attribute_list attributes)
    : attributes_(std::move(attributes)) {
  cryptoTypes_[kAesCtr] = direction;
}

// Each call makes new filter objects, so two chains share no counter. An exception from makeFilter
// drops the partly built chain.
std::shared_ptr<crypto::filter> cte_io_filter_builder::build() const {
  auto chain = std::make_shared<crypto::basic_filter>();
  for (const cte_io_filter_attribute& attribute : attributes_.attributes) chain->add_filter(makeFilter(attribute));
  return chain;
}

std::shared_ptr<crypto::filter> cte_io_filter_builder::makeFilter(const cte_io_filter_attribute& attribute) const {
  const auto found = cryptoTypes_.find(attribute.crypto_type);
  if (found == cryptoTypes_.end()) throw std::runtime_error("invalid crypto type parameter");
  // 32 is the AES-256 key length in bytes.
  const crypto::aes_security_key<32> key(attribute.key);
  const crypto::aes_iv iv(attribute.iv);
  if (found->second == 1) return crypto::make_crypto_filter<crypto::aes_256_ctr_encryptor>(key, iv.bytes());
  return crypto::make_crypto_filter<crypto::aes_256_ctr_decryptor>(key, iv.bytes());
}

}  // namespace tessarin
