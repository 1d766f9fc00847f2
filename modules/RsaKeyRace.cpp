#include "modules/RsaKeyRace.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rsa_key {

namespace {

constexpr unsigned kMostAttempts = 4;

struct Race {
  std::atomic<bool> decided{false};
  std::mutex mutex;
  EVP_PKEY* winner = nullptr;  // guarded by mutex

  // Keeps `key` when it is the first; frees it otherwise.
  void offer(EVP_PKEY* key) {
    if (key == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (winner == nullptr) {
        winner = key;
        decided = true;
        return;
      }
    }
    EVP_PKEY_free(key);
  }
};

// The library's progress report during a generation: 0 stops it.
int stillWanted(EVP_PKEY_CTX* context) {
  const auto* race = static_cast<const Race*>(EVP_PKEY_CTX_get_app_data(context));
  return race->decided.load() ? 0 : 1;
}

// One generation; nullptr when it failed or was stopped.
EVP_PKEY* attempt(int bits, Race& race) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1)
    return nullptr;
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), &BN_free);
  if (!exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1)
    return nullptr;
  EVP_PKEY_CTX_set_app_data(context.get(), &race);
  EVP_PKEY_CTX_set_cb(context.get(), &stillWanted);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.get(), &key) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

unsigned defaultAttempts() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMostAttempts); }

EVP_PKEY* generate(int bits, unsigned attempts) {
  Race race;
  std::vector<std::thread> others;
  for (unsigned i = 1; i < attempts; ++i) {
    try {
      others.emplace_back([bits, &race] {
        race.offer(attempt(bits, race));
        ERR_clear_error();  // this thread's queue: a stopped attempt is no failure
      });
    } catch (const std::system_error&) {
      break;  // fewer attempts
    }
  }
  race.offer(attempt(bits, race));
  for (std::thread& other : others) other.join();
  // The calling thread's queue holds its attempt's errors: a stop when another key won, the reason
  // when none did.
  if (race.winner != nullptr) ERR_clear_error();
  return race.winner;
}

}  // namespace rsa_key
