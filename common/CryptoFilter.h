#pragma once
// A general stream filter and its implementation over one AES cipher object. Filters are made by
// make_crypto_filter and shared:
//
//   auto f = make_crypto_filter<aes_256_ctr_encryptor>(key, ivBytes);
//   int n = f->process(out, in, length);   // out: room for length + 16 bytes
//   n += f->finish(out + n);

#include <cstdint>
#include <memory>

#include "common/OpensslCrypto.h"

namespace tessarin {
namespace crypto {

class filter {
 public:
  // Returns the bytes written to out.
  virtual int process(std::uint8_t* out, const std::uint8_t* in, int length) = 0;
  // Writes what is left of the stream (out: room for one block) and returns the bytes written.
  virtual int finish(std::uint8_t* out) = 0;
  // Composite filters forward to children; a plain filter has none.
  virtual void add_filter(std::shared_ptr<filter>) {}
  virtual void remove_filter(std::shared_ptr<filter>) {}
  virtual std::size_t filter_count() const { return 0; }
  // Moves the stream offset bytes forward; returns the offset at which processing resumes.
  virtual std::uint64_t seek(std::uint64_t offset) = 0;
  // Starts the stream again.
  virtual void reset() {}
  virtual void set_key_iv(const bytes_t& /*key*/, const bytes_t& /*iv*/) {}
  virtual ~filter() = default;
};

template <typename Evp> class evp_crypto_filter : public filter {
 public:
  evp_crypto_filter(const security_key& key, const bytes_t& iv) {
    evp_.set_key_bytes(key.bytes());
    evp_.set_iv_bytes(iv);
    evp_.reinitialize();
  }

  int process(std::uint8_t* out, const std::uint8_t* in, int length) override { return evp_.update(out, in, length); }
  int finish(std::uint8_t* out) override { return evp_.finalize(out); }
  // CTR mode: the next byte gets the keystream byte that sequential processing would give it.
  std::uint64_t seek(std::uint64_t offset) override { return evp_.seek(offset); }
  void reset() override { evp_.reinitialize(); }
  // Exactly 16 IV bytes and 32 key bytes, else the length errors of check_length_range.
  void set_key_iv(const bytes_t& key, const bytes_t& iv) override { evp_.set_key_iv(key, iv); }

 private:
  Evp evp_;
};

// Starts the cipher library if needed; key and IV are checked (32 and 16 bytes) with the size errors
// "Invalid key size.  The size should be 32 Bytes (256 bits)." and
// "Invalid iv size.  The size should be 16 Bytes (128 bits).".
template <typename Evp> std::shared_ptr<filter> make_crypto_filter(const security_key& key, const bytes_t& iv) {
  return std::make_shared<evp_crypto_filter<Evp>>(key, iv);
}

}  // namespace crypto
}  // namespace tessarin
