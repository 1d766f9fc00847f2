// TransferImpl: the engine property table at the start of a run, and its validation.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/AesIv.h"
#include "common/OpensslCrypto.h"
#include "common/SecurityKey.h"
#include "sdk/ServerList.h"
#include "sdk/TransferImpl.h"
#include "sdk/ValidationException.h"

namespace Plx {
namespace {

std::string fullKey(const char* suffix) { return std::string(kEnginePropertyPrefix) + suffix; }

}  // namespace

// The general properties are loaded first, because the default CA certificate is read back from
// the table a few lines down.
void TransferImpl::prepareEngineTable() {
  table_->setAll(properties_);
  table_->setMode(transferType_ == 1);
  table_->setFiles(files_);
  if (!servers_.empty()) {
    const std::string defaultCa = table_->get(fullKey("ca_certificate"));
    if (!defaultCa.empty()) {
      for (Server& server : servers_) {
        // Only a server without a certificate of its own gets the default. The value goes into the
        // servers_ entry itself, before the list is serialized below, so the JSON carries it and
        // it stays there after the call.
        if (server.getCaCertificate().empty()) server.setCaCertificate(defaultCa);
      }
    }
    table_->setServers(serializeServers(servers_));
  }
  table_->set(fullKey("subfolder"), subfolder_);
  table_->set(fullKey("target_file_name"), targetFileName_);
}

// Runs the checks in turn and throws recorded failures once, at the end. fail only records, and
// each new failure overwrites the last: with both destination_dir and files missing, the exception
// names files.
void TransferImpl::validate() {
  std::string property;
  std::string message;
  const auto fail = [&](const char* suffix, const std::string& text) {
    property = fullKey(suffix);
    message = text;
  };
  if (!table_->has(fullKey("destination_dir"))) fail("destination_dir", "Missing destination directory");
  if (!table_->has(fullKey("files"))) fail("files", "Missing files to transfer");
  // A table with servers is judged by that list; url_list and the table-wide ca_certificate are
  // looked at only without one.
  if (table_->has(fullKey("servers"))) {
    try {
      validateServers(table_->get(fullKey("servers")));
    } catch (const std::exception& e) {  // also a host or relay name, or a protocol, that is refused
      fail("servers", e.what());
    }
  } else {
    if (!table_->has(fullKey("url_list"))) fail("url_list", "Missing target servers");
    const std::string ca = table_->get(fullKey("ca_certificate"));
    // This call is outside any try block, so a refused certificate leaves validate at once instead
    // of being recorded through fail.
    if (!ca.empty()) validateCaCertificate(ca);
  }
  // An empty user or password becomes "-" in the table, even when a failure is already recorded.
  if (table_->get(fullKey("user")).empty()) table_->set(fullKey("user"), "-");
  if (table_->get(fullKey("password")).empty()) table_->set(fullKey("password"), "-");
  const std::string crypt = table_->get(fullKey("file_crypt_config"));
  if (!crypt.empty()) {
    log(LogLevel::verbose, "File Encryption option enabled\n");
    try {
      validateFileCryptConfig(crypt);
    } catch (const std::exception& e) {
      fail("file_crypt_config", e.what());
    }
  }
  if (!message.empty()) throw ValidationException(property, message);
}

// validatePemCertificate throws on a bad text, so setProperty is reached only with a certificate
// that parsed, in its normalized form.
void TransferImpl::validateCaCertificate(const std::string& text) {
  const std::string normalized = normalizePemText(text);
  validatePemCertificate(normalized);
  setProperty(fullKey("ca_certificate"), normalized);
}

void TransferImpl::validateServers(const std::string& json) {
  const std::string name = fullKey("servers");
  log(LogLevel::verbose, "Validating property " + name + "=" + json + "\n");
  const std::vector<Server> servers = parseServers(json);
  if (servers.empty()) {
    log(LogLevel::verbose, "Property " + name + " is NOT a valid server JSON array\n");
    throw ValidationException("Invalid servers JSON");
  }
  log(LogLevel::verbose,
      "Property " + name + " is a valid server JSON array of size: " + std::to_string(servers.size()) + "\n");
}

void TransferImpl::validatePemCertificate(const std::string& normalized) {
  if (normalized.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
      normalized.find("-----END CERTIFICATE-----") == std::string::npos) {
    throw ValidationException("Invalid server certificate: missing header or footer");
  }
  // The BIO reads straight from the string's bytes without copying them, so normalized must
  // outlive it.
  const std::unique_ptr<BIO, decltype(&BIO_free)> buffer(
      BIO_new_mem_buf(normalized.data(), static_cast<int>(normalized.size())), BIO_free);
  if (!buffer) throw ValidationException("Unable to validate certicate: insufficient memory");
  // OpenSSL queues errors per thread. Emptying the queue first makes the ERR_get_error below
  // report this parse and not an older failure.
  ERR_clear_error();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(buffer.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    throw ValidationException(std::string("Invalid server certificate: ") +
                              (reason != nullptr ? reason : "failed to load in openSSL"));
  }
}

// Tries the configuration out by building key, iv and cipher, which are all discarded on return.
// The key is checked before the iv, so with both wrong the key's error is reported.
void TransferImpl::validateFileCryptConfig(const std::string& json) {
  FileCryptConfig config;
  config.parse(json);
  // Decoding errors carry their prefix already; the length checks get it here.
  const tessarin::crypto::aes_security_key<32> key(config.key());
  try {
    // AES-256 takes a key of exactly 32 bytes, so both bounds are 32.
    tessarin::crypto::check_length_range(key.bytes().size(), 32, 32);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Error creating encryption key: ") + e.what());
  }
  const tessarin::crypto::aes_iv iv(config.iv());
  try {
    iv.check_length();
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Error creating encryption iv: ") + e.what());
  }
  tessarin::crypto::aes_256_ctr_encryptor cipher;
  cipher.set_key_iv(key.bytes(), iv.bytes());
}

}  // namespace Plx
