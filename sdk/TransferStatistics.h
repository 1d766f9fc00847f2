#pragma once
// The statistics record of one transfer run, as the host reads it (Transfer::getStatistics and
// getStatisticsWithFiles) and the statistics publication sends it. A copyable value: the transfer
// keeps one under its statistics mutex and hands out copies. It holds no property value, so no secret
// of the transfer's configuration can reach it.

#include <cstdint>
#include <string>
#include <vector>

namespace Plx {

// One file of the last session, from the engine's per-file report.
struct FileResult {
  std::string name;  // path with "/" separators
  std::string status;  // "SUCCESS", "SKIPPED", "FAILED", "DELETED", "WAITING_TO_DELETE", "WAITING_TO_SEND"
  uint64_t size = 0;
  uint64_t bytesTransferred = 0;
  std::string type;  // "F", "D" or "L"
  int64_t modifyTime = 0;
};

struct TransferStatistics {
  std::string transferId;
  int32_t direction = 0;  // 0 upload, 1 download
  int32_t state = 0;      // TransferState at the last refresh
  uint64_t avgTransferSpeed = 0;  // bytes per second over the last statistics block
  std::string transport;
  std::string targetAgent;  // the server the session connected to
  uint16_t currentRetry = 0;
  uint64_t filesToTransfer = 0;
  uint64_t filesTransferred = 0;
  uint64_t filesSkipped = 0;
  uint64_t filesInError = 0;
  uint64_t totalBytes = 0;
  uint64_t totalTransferredBytes = 0;
  uint64_t totalTime = 0;  // milliseconds
  std::vector<FileResult> files;  // filled only by getStatisticsWithFiles
  std::string hostName;
  std::string hostAddress;
  std::string version = "1.1";
  uint16_t exitCode = 0;
};

}  // namespace Plx
