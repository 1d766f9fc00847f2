#pragma once
// One create-transfer request as the transfer manager and the configurator take it. The request
// handler fills it from the command; nothing here is changed after that.

#include <string>

namespace client {

class RunTransferTask {
 public:
  virtual ~RunTransferTask() = default;

  std::string request;        // the command's payload, unchanged (a JSON text)
  bool isDownload = true;     // false only when the request's engine mode is "SEND"
  std::string monitorFolder;  // the request's "monitorFolder"; uploads only, else empty
};

}  // namespace client
