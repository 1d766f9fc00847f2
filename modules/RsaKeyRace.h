#pragma once
// RsaKeyRace: one new RSA key made by several independent generations at once, the first that finishes
// kept and the others stopped. A single generation's time varies several-fold from key to key (it
// searches random candidates until two are prime); the first of a few runs finishes in a fraction of
// the slowest's time, which is what a program that waits for its key before it can serve needs.
//
// Strength: every attempt is the cipher library's own generation of a key of `bits` bits with the
// public exponent 65537, each drawing on the library's random generator. Keeping the first finished
// of n keys can make no key more than n times as likely as one generation makes it (log2 n bits of
// the key's entropy at the very most, 2 for the default of at most 4 attempts).
//
// generate makes `attempts` generations (0 counts as 1), one on the calling thread and the others on
// threads of their own; the first key finished is the answer, the others stop at the library's next
// progress report and are freed. When a thread cannot be started, fewer attempts run. The answer is
// the caller's to free (EVP_PKEY_free); nullptr when every attempt failed, with the library's errors
// of the calling thread's attempt left in its error queue. Safe from any thread; returns only when
// every attempt has ended.

struct evp_pkey_st;

namespace rsa_key {

constexpr int kPublicExponent = 65537;

// The number of attempts that suits this machine: its processor count, 1 to 4.
unsigned defaultAttempts();

evp_pkey_st* generate(int bits, unsigned attempts = defaultAttempts());

}  // namespace rsa_key
