#include "common/AesGcm.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/OpensslInstance.h"

namespace tessarin {
namespace crypto {

namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Starts the cipher library; a failed start shows as a failed fetch or random call after it.
void startLibrary() {
  try {
    SSLhelper::openssl_instance::get();
  } catch (const std::exception&) {
  }
}

// Fetched once: an implicit fetch on every initialisation costs a look-up in the provider store.
const EVP_CIPHER* gcmCipher() {
  static const EVP_CIPHER* const cipher = [] {
    startLibrary();
    return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  }();
  return cipher;
}

bool fitsInt(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// Set when the calling thread's kept context has been destroyed; plain data, so still readable after.
thread_local bool threadContextGone = false;

struct KeptContext {
  Context context;
  ~KeptContext() { threadContextGone = true; }
};

// The calling thread's cipher context, kept from call to call: making one and setting it up for the
// cipher costs more than sealing a small record. A call leases it; a call that fails drops it, so that
// the next call starts from a new context whatever state the failure left behind. A call made after
// the thread's objects are gone (static destructors at exit) uses a context of its own.
class ThreadContext {
 public:
  ThreadContext() : context_(threadContextGone ? own_ : kept().context) {}
  ~ThreadContext() {
    if (!kept_) context_.reset();
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  EVP_CIPHER_CTX* get() const { return context_.get(); }
  // The call succeeded: the context stays for the thread's next call.
  void keep() { kept_ = true; }

  // Sets the context up for one direction with the key and the 12-byte nonce and gives in the
  // additional data.
  gcm_result start(bool sealing, const std::uint8_t* key, const std::uint8_t* nonce, byte_view aad,
                   std::size_t dataSize) {
    const EVP_CIPHER* cipher = gcmCipher();
    if (!cipher || !fitsInt(aad.size) || !fitsInt(dataSize)) return gcm_result::setup_failed;
    const int encrypting = sealing ? 1 : 0;
    if (!context_) {
      context_.reset(EVP_CIPHER_CTX_new());
      if (!context_ || EVP_CipherInit_ex(context_.get(), cipher, nullptr, nullptr, nullptr, encrypting) != 1)
        return gcm_result::setup_failed;
    }
    // Without a cipher the set-up keeps the context's own and only takes the key and the nonce.
    if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, key, nonce, encrypting) != 1)
      return gcm_result::setup_failed;
    int ignored = 0;
    const int given = aad.size == 0 ? 1
                      : sealing   ? EVP_EncryptUpdate(context_.get(), nullptr, &ignored, aad.data, static_cast<int>(aad.size))
                                  : EVP_DecryptUpdate(context_.get(), nullptr, &ignored, aad.data, static_cast<int>(aad.size));
    if (given != 1) return gcm_result::update_failed;
    return gcm_result::ok;
  }

 private:
  static KeptContext& kept() {
    thread_local KeptContext context;
    return context;
  }

  Context own_;
  Context& context_;
  bool kept_ = false;
};

}  // namespace

gcm_result gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce, byte_view aad, byte_view plain,
                    std::uint8_t* out, std::uint8_t* tag) {
  ThreadContext context;
  const gcm_result started = context.start(true, key, nonce, aad, plain.size);
  if (started != gcm_result::ok) return started;
  int written = 0;
  if (plain.size > 0 &&
      EVP_EncryptUpdate(context.get(), out, &written, plain.data, static_cast<int>(plain.size)) != 1)
    return gcm_result::update_failed;
  int last = 0;  // GCM writes nothing here; the pointer only has to be valid
  std::uint8_t spare[16];
  if (EVP_EncryptFinal_ex(context.get(), spare, &last) != 1) return gcm_result::final_failed;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGcmTagLength), tag) != 1)
    return gcm_result::tag_failed;
  context.keep();
  return gcm_result::ok;
}

gcm_result gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, byte_view aad, byte_view sealed,
                    const std::uint8_t* tag, std::uint8_t* out) {
  ThreadContext context;
  const gcm_result started = context.start(false, key, nonce, aad, sealed.size);
  if (started != gcm_result::ok) return started;
  int written = 0;
  if (sealed.size > 0 &&
      EVP_DecryptUpdate(context.get(), out, &written, sealed.data, static_cast<int>(sealed.size)) != 1)
    return gcm_result::update_failed;
  std::uint8_t expected[kGcmTagLength];
  std::copy(tag, tag + kGcmTagLength, expected);
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kGcmTagLength), expected) != 1)
    return gcm_result::tag_failed;
  int last = 0;
  std::uint8_t spare[16];
  if (EVP_DecryptFinal_ex(context.get(), spare, &last) != 1) return gcm_result::final_failed;
  context.keep();
  return gcm_result::ok;
}

bool random_bytes(std::uint8_t* out, std::size_t size) {
  startLibrary();
  return fitsInt(size) && RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace crypto
}  // namespace tessarin
