#pragma once
// The certificates a process trusts, read once and then added to every TLS context it creates.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;  // the cipher library's SSL_CTX
struct x509_st;     // the cipher library's X509

namespace logger {
class logger;
}

namespace SSLhelper {

class openssl_truststore {
 public:
  virtual ~openssl_truststore();
  openssl_truststore(const openssl_truststore&) = delete;
  openssl_truststore& operator=(const openssl_truststore&) = delete;

  // Adds every trusted certificate to the certificate store of a TLS client context that the caller
  // owns, loading the certificates first while none are held. Never fails: a context that received
  // nothing has an empty trust set. Any thread may call it.
  virtual void apply(ssl_ctx_st* context);

  // The number of certificates held (duplicates included).
  std::size_t size() const;

 protected:
  explicit openssl_truststore(const std::string& loggerName);

  // Fills the list through add(); called by apply only, while the list is empty.
  virtual void load() = 0;
  // Takes over one reference to the certificate.
  void add(x509_st* certificate);

  std::shared_ptr<logger::logger> log_;

 private:
  std::vector<x509_st*> certificates_;
};

}  // namespace SSLhelper
