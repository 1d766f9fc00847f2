#pragma once
// Writes the log lines an SDK transfer produces into the client's log (logger "Transfer"), prefixed
// with the transfer's id: ordinary lines at debug level, verbose ones at trace level. The transfer
// manager hands both to every transfer it runs. Safe from any thread.

#include <memory>
#include <string>

namespace logger {
class logger;
}

namespace client {

class TransferLogDelegate {
 public:
  TransferLogDelegate();
  virtual ~TransferLogDelegate() = default;

  // "TransferId: " + id + ", " + message, when debug is enabled.
  void log(const std::string& transferId, const std::string& message);
  // The same at trace level.
  void verboseLog(const std::string& transferId, const std::string& message);

 private:
  std::shared_ptr<logger::logger> log_;
};

}  // namespace client
