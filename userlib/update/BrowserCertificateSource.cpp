/*
 * Makes the two certificate sources; neither reads anything when it is made, so errors surface at
 * the call.
 */
#include "userlib/update/BrowserCertificateSource.h"

#include <stdexcept>

#include "platform/ErrorText.h"
#include "platform/ReadWholeFile.h"

BrowserCertificateSource certificateFileSource(const fileops::FilePath& file) {
  const std::string path = file.getUtf8String();
  // The path is captured by value, so the source does not depend on the lifetime of `file`.
  return [path] {
    std::string text;
    if (const int error = platform::readWholeFile(path, text); error != 0)
      throw std::runtime_error("Could not read the certificate file \"" + path + "\": " + platform::errorText(error));
    return text;
  };
}

BrowserCertificateSource noCertificateSource() {
  return []() -> std::string { throw std::runtime_error("No certificate of the browser server is provisioned"); };
}
