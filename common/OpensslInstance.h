#pragma once
// The one-time start-up of the cipher library (OpenSSL 3), one instance per process.
//
// Every component that uses the library takes SSLhelper::openssl_instance::get() once before its
// first call into it; any number of threads may do so at the same time.

#include <memory>

namespace SSLhelper {

class openssl_instance {
 public:
  // The process's instance; the first call starts the library. A failed start-up
  // (std::runtime_error "Failed to initialize openssl random") leaves no instance, and the next
  // call tries again. The instance lives until the process ends.
  static std::shared_ptr<openssl_instance> get();

  openssl_instance(const openssl_instance&) = delete;
  openssl_instance& operator=(const openssl_instance&) = delete;

 private:
  openssl_instance();
};

}  // namespace SSLhelper
