#include "installhelper/InstallerSignature.h"

#include <fstream>

#include "launcher/UpdateSignature.h"

std::string signatureText(const std::string& fileBytes) {
  if (fileBytes.size() > kMaxSignatureFileSize) return std::string();
  const char* blanks = " \t\r\n";
  const std::size_t first = fileBytes.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return fileBytes.substr(first, fileBytes.find_last_not_of(blanks) - first + 1);
}

bool isInstallerSigned(const std::string& installer, const std::string& keyPem) {
  std::ifstream in(installer + kSignatureSuffix, std::ios::binary);
  if (!in) return false;
  // One byte more than allowed, so that a file that is too large is seen to be.
  std::string bytes(kMaxSignatureFileSize + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return false;
  const std::string signature = signatureText(bytes);
  return !signature.empty() && UpdateSignature::verifyFile(installer, signature, keyPem);
}
