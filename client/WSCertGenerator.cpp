/*
 * Fills in what the base class SelfSignedCertificateFiles works with: a fixed profile, and the key
 * and certificate paths that AppEnvironment gives for the base folder.
 */
#include "client/WSCertGenerator.h"

#include "common/AppEnvironment.h"

namespace client {

SelfSignedCertificateFiles::Profile WSCertGenerator::profile() {
  Profile made;
  made.subject = {{"C", "US"}, {"ST", kSubjectState}, {"L", kSubjectLocality}, {"O", "Tessarin Inc."}, {"CN", "TessarinApp"}};
  made.serial = 1;
  made.validitySeconds = kValiditySeconds;
  return made;
}

// profile() is static, so it can be called here, before the base class is constructed.
WSCertGenerator::WSCertGenerator(const fileops::FilePath& baseFolder, Clock clock,
                                 std::shared_ptr<const WSCryptography> cryptography)
    : SelfSignedCertificateFiles(profile(), AppEnvironment::create(baseFolder)->getKeyFile(),
                                 AppEnvironment::create(baseFolder)->getCertFile(), logger::get_logger("WSCertGenerator"),
                                 std::move(clock), std::move(cryptography)) {}

}  // namespace client
