// Certificate texts as the update service reads the browser server's certificate chain (a PEM file of
// the installation) to find the days it has left.
//
// Properties: any text gives a day count or one of the documented refusals (std::runtime_error with
// the failing step's text), never another exception; a valid certificate followed by any text still
// gives that certificate's days (the first certificate decides), and one preceded by a text with no
// PEM marker does too.

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TlsFuzzPki.h"
#include "userlib/update/SSLUtils.h"

namespace {

// A count, or the refusal's text; "other" for anything undocumented.
struct Outcome {
  bool refused = false;
  long days = 0;
};

Outcome daysOf(const std::string& text) {
  static const std::set<std::string> refusals = {"BIO_new failed", "BIO_puts failed",
                                                 "PEM_read_bio_X509 failed (could not parse the cert)",
                                                 "X509_get0_notAfter failed", "ASN1_TIME_diff failed"};
  try {
    return Outcome{false, SSLUtils().getDaysUntilExpiry(text)};
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(refusals.count(e.what()) == 1);
    return Outcome{true, 0};
  }
}

// Days of the same certificate read a moment apart: equal, or one less when a day ended between.
bool sameDays(long first, long later) { return later == first || later == first - 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string& certificate = fuzz::TlsPki::get().rootPem;
  const Outcome alone = daysOf(certificate);
  FUZZ_CHECK(!alone.refused);

  const std::string before = input.ConsumeRandomLengthString(256);
  const std::string text = input.ConsumeRemainingBytesAsString();
  daysOf(text);

  const Outcome followed = daysOf(certificate + text);
  FUZZ_CHECK(!followed.refused && sameDays(alone.days, followed.days));
  if (before.find("-----") == std::string::npos && before.find('\0') == std::string::npos) {
    const Outcome preceded = daysOf(before + "\n" + certificate);
    FUZZ_CHECK(!preceded.refused && sameDays(alone.days, preceded.days));
  }
  return 0;
}
