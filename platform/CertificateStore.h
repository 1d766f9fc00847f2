#pragma once
// The current user's certificate stores, by name:
//   "ROOT"              the system's CA bundle (SSL_CERT_FILE, else the cipher library's default file);
//   "MY", "CA", "TRUST" folders of PEM or DER certificate files under
//                       applicationDataFolder() + "/certificates/<name>", empty (or missing) by default.
// When the environment variable TESSARIN_CERT_STORES names a folder, all four stores are the
// sub-folders ROOT, MY, CA and TRUST of that folder (tests use this).
//
// A folder store that does not exist is an empty store, as a system store that was never written to;
// a store that exists but cannot be read (not a folder, no permission, a missing CA bundle) fails to open.

#include <string>
#include <vector>

namespace platform {

class CertificateStore {
 public:
  using Encoded = std::vector<unsigned char>;

  // Reads the store of this name. False when it cannot be opened; error() then holds the errno value.
  bool open(const std::string& name);
  int error() const { return error_; }

  // The DER bytes of every certificate of the open store: files by name, blocks of a PEM file in order.
  // A file that cannot be read is left out.
  const std::vector<Encoded>& certificates() const { return certificates_; }

  void close();

  // The file or folder the store of this name is read from.
  static std::string location(const std::string& name);

 private:
  int error_ = 0;
  std::vector<Encoded> certificates_;
};

}  // namespace platform
