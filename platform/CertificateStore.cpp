/*
 * Finds where a named store lives and loads its certificates into memory as DER bytes. Opening
 * clears the previous state, resolves the location, then takes either one bundle file or the
 * regular files of a folder; both ways pass each file's text through the same PEM-or-DER reading.
 * After a failed open the list is empty and the error field holds the reason.
 */
#include "platform/CertificateStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/ReadWholeFile.h"
#include "platform/UserDataFolder.h"

namespace platform {
namespace {

// A variable set to an empty text counts as unset, so callers fall through to their next choice.
const char* nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool isCertificateBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// Appends the certificates of one file: every certificate block of a PEM text, else the whole file as DER.
void appendCertificates(const std::string& content, std::vector<CertificateStore::Encoded>& out) {
  // Without a PEM start marker the bytes are taken as they are; nothing here checks that they form
  // a certificate.
  if (content.find("-----BEGIN ") == std::string::npos) {
    if (!content.empty()) out.emplace_back(content.begin(), content.end());
    return;
  }
  // The BIO reads straight from the text without copying it, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                &BIO_free);
  if (!bio) return;
  // The end of the text leaves a "no start line" error on the thread's queue: keep the queue as it was.
  ERR_set_mark();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // A malformed block ends the loop just as the end of the text does; certificates appended
    // before it stay.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (isCertificateBlock(name) && length > 0) out.emplace_back(data, data + length);
    // Each successful read allocates all three, so they are freed for skipped blocks, such as
    // keys, too.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_pop_to_mark();
}

}  // namespace

std::string CertificateStore::location(const std::string& name) {
  if (const char* folder = nonEmptyVariable("TESSARIN_CERT_STORES")) return std::string(folder) + "/" + name;
  if (name == "ROOT") {
    if (const char* file = nonEmptyVariable(X509_get_default_cert_file_env())) return file;
    return X509_get_default_cert_file();
  }
  return applicationDataFolder() + "/certificates/" + name;
}

bool CertificateStore::open(const std::string& name) {
  close();
  std::string path;
  try {
    path = location(name);
  } catch (const std::runtime_error&) {
    error_ = ENOENT;  // no user data folder at all
    return false;
  }

  // Only ROOT without the override variable is the system bundle, the one store that must exist
  // and may be a plain file.
  const bool folderStore = name != "ROOT" || nonEmptyVariable("TESSARIN_CERT_STORES");
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // A missing folder store is empty; the system bundle is expected to be there.
    error_ = errno;
    if (error_ == ENOENT && folderStore) {
      error_ = 0;
      return true;
    }
    return false;
  }

  std::string content;
  if (!S_ISDIR(status.st_mode)) {
    if (folderStore) {
      error_ = ENOTDIR;
      return false;
    }
    if (const int error = readWholeFile(path, content)) {
      error_ = error;
      return false;
    }
    appendCertificates(content, certificates_);
    return true;
  }

  DIR* folder = ::opendir(path.c_str());
  if (!folder) {
    error_ = errno;
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  // readdir gives no fixed order; sorting makes the order of the certificates repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& file : names) {
    const std::string filePath = path + "/" + file;
    // stat follows links, so a link to a regular file is read as well.
    if (::stat(filePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (readWholeFile(filePath, content) == 0) appendCertificates(content, certificates_);
  }
  return true;
}

void CertificateStore::close() {
  error_ = 0;
  certificates_.clear();
}

}  // namespace platform
