#include "installhelper/InstallerSignature.h"

#include <cstdio>

#include "config/UpdateSignature.h"
#include "platform/OpenRegularFile.h"

std::string signatureText(const std::string& fileBytes) {
  if (fileBytes.size() > kMaxSignatureFileSize) return std::string();
  const char* blanks = " \t\r\n";
  const std::size_t first = fileBytes.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  std::string text = fileBytes.substr(first, fileBytes.find_last_not_of(blanks) - first + 1);
  // One unbroken line: no blank and no control character inside (the update record's reading would
  // pass over some of them).
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::string();
  return text;
}

bool isInstallerSigned(const std::string& installer, const std::string& keyPem) {
  return isInstallerSigned(installer + kSignatureSuffix, UpdateSignature::fileBytes(installer), keyPem);
}

bool isInstallerSigned(const std::string& signatureFile, const UpdateSignature::ByteSource& installer,
                       const std::string& keyPem) {
  std::FILE* in = platform::openRegularFileForReading(signatureFile);
  if (in == nullptr) return false;
  // One byte more than allowed, so that a file that is too large is seen to be.
  std::string bytes(kMaxSignatureFileSize + 1, '\0');
  bytes.resize(std::fread(&bytes[0], 1, bytes.size(), in));
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return false;
  const std::string signature = signatureText(bytes);
  return !signature.empty() && UpdateSignature::verify(installer, signature, keyPem);
}
