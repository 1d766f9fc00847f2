#pragma once
// Makes the SDK transfer of one create-transfer request and wraps a configured transfer in the
// client's decorators. Holds no state; made per request.
//
// A download is a CustomCompareDownload with the request's exclusion entries, an upload a
// CustomCompareUpload; exceptions of the controls or the SDK reach the caller. decorate gives the
// publisher around the recorder around the transfer: every later call goes to the publisher.

#include <memory>
#include <string>

namespace Plx {
class Transfer;
}
namespace logger {
class logger;
}

namespace client {

class TransferFactory {
 public:
  TransferFactory();
  virtual ~TransferFactory() = default;

  // A new download (upload) for the request text (the whole create-transfer payload).
  std::shared_ptr<Plx::Transfer> createDownload(const std::string& request);
  std::shared_ptr<Plx::Transfer> createUpload(const std::string& request);
  // The outermost decorator around the configured transfer; every later call goes to it.
  std::shared_ptr<Plx::Transfer> decorate(const std::shared_ptr<Plx::Transfer>& transfer, const std::string& request);

 private:
  std::shared_ptr<logger::logger> log_;
};

}  // namespace client
