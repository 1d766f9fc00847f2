#pragma once
// TransferStatistics: the statistics record of one transfer run, as the transfer library keeps it and
// hands out copies of it (the per-file results only in the copy with files). A plain copyable value,
// header-only so that the common library (the manifest writer) can read it without the library.

#include <cstdint>
#include <string>
#include <vector>

struct TransferStatistics {
  // One file of the last session.
  struct FileResult {
    std::string name;               // the file's path with "/" separators
    std::string status;             // the name of the file's disposition
    std::uint64_t size = 0;         // bytes
    std::uint64_t bytesTransferred = 0;
    std::string type;               // "F" regular file, "D" folder, "L" symbolic link
    std::uint64_t modifyTime = 0;   // as the engine holds it
  };

  std::string transferId;
  std::int32_t direction = 0;       // 0 upload, 1 download
  std::int32_t state = 0;           // the transfer state (0 IDLE to 12 COMPLETED) at the last refresh
  std::uint64_t avgTransferSpeed = 0;  // bytes per second
  std::string transport;            // the engine's name of the transport ("UDP", "TCP", "HTTP")
  std::string targetAgent;          // the server the session connected to
  std::uint16_t currentRetry = 0;   // the number of the last failed attempt that was restarted
  std::uint64_t filesToTransfer = 0;
  std::uint64_t filesTransferred = 0;
  std::uint64_t filesSkipped = 0;
  std::uint64_t filesInError = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t totalTransferredBytes = 0;
  std::uint64_t totalTime = 0;      // milliseconds
  std::vector<FileResult> files;
  std::string hostName;
  std::string hostAddress;
  std::string version = "1.1";
  std::uint16_t exitCode = 0;
};
