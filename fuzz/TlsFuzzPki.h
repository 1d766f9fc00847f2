#pragma once
// Certificates for the TLS fuzz targets (header only: each target is one program), made once per
// process: a root CA with an EC key, and a server certificate for DNS:localhost with an RSA key (the
// engine's TLS 1.2 suites need one) issued by it; and a server context that serves them.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>

namespace fuzz {

struct TlsPki {
  EVP_PKEY* rootKey = nullptr;
  X509* root = nullptr;
  EVP_PKEY* serverKey = nullptr;
  X509* server = nullptr;
  std::string rootPem;

  static const TlsPki& get() {
    static const TlsPki pki = make();
    return pki;
  }

 private:
  static void extend(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) std::abort();
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  static X509* certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
    X509* made = X509_new();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
    X509_gmtime_adj(X509_getm_notBefore(made), -60);
    X509_gmtime_adj(X509_getm_notAfter(made), 60L * 60 * 24 * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_pubkey(made, key);
    X509* signer = issuer != nullptr ? issuer : made;
    X509_set_issuer_name(made, X509_get_subject_name(signer));
    extend(made, signer, NID_subject_key_identifier, "hash");
    extend(made, signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
      extend(made, signer, NID_basic_constraints, "critical,CA:TRUE");
      extend(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      extend(made, signer, NID_subject_alt_name, "DNS:localhost");
    }
    if (X509_sign(made, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) std::abort();
    return made;
  }

  static TlsPki make() {
    TlsPki pki;
    pki.rootKey = EVP_EC_gen("P-256");
    pki.root = certificate(pki.rootKey, "Fuzz Root CA", nullptr, nullptr, true, 1);
    pki.serverKey = EVP_RSA_gen(2048);
    pki.server = certificate(pki.serverKey, "localhost", pki.root, pki.rootKey, false, 2);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, pki.root);
    char* text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    pki.rootPem.assign(text, static_cast<std::size_t>(length));
    BIO_free(out);
    return pki;
  }
};

// A server context of one TLS version (TLS1_2_VERSION or TLS1_3_VERSION) serving the server
// certificate and the root.
inline SSL_CTX* tlsServerContext(int version) {
  const TlsPki& pki = TlsPki::get();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  SSL_CTX_use_certificate(context, pki.server);
  SSL_CTX_use_PrivateKey(context, pki.serverKey);
  SSL_CTX_add1_chain_cert(context, pki.root);
  return context;
}

}  // namespace fuzz
