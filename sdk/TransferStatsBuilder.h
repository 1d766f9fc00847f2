#pragma once
// The two halves of a transfer run's statistics record: what the run did (TransferStatsInfoBuilder,
// from the run's TransferStatistics) and who ran it (TransferNetworkInfoBuilder, from the host's
// network description). Each fills an ordered map of JSON members in its constructor; getInfo hands
// out a copy. Plain values; no locks.
//
// Members of the run: "direction" ("UPLOAD" for direction 0, else "DOWNLOAD"), "targetAgent",
// "totalTransferredBytes", "totalTime" (ms), "avgTransferSpeed" (bytes/s), "protocol" (protocolName),
// "transferStatus" (statusName), "filesToTransfer", "filesTransferred", "filesSkipped",
// "filesInError", "transferId"; numbers as unsigned 64-bit JSON integers.
// Members of the host: "hostIP", "macAddress", "hostName" (each only when not empty) and "userAgent".

#include <json/value.h>

#include <map>
#include <string>

#include "sdk/NetworkInfoProvider.h"
#include "sdk/TransferStatistics.h"

namespace Plx {

class TransferStatsBuilder {
 public:
  virtual ~TransferStatsBuilder() = default;
  virtual std::map<std::string, Json::Value> getInfo() const { return info_; }

 protected:
  std::map<std::string, Json::Value> info_;
};

class TransferStatsInfoBuilder : public TransferStatsBuilder {
 public:
  explicit TransferStatsInfoBuilder(const TransferStatistics& statistics);

  // "TCP" -> "cvtcp", "HTTP" -> "http", anything else -> "cvwan" (letter case counts).
  static std::string protocolName(const std::string& transport);
  // COMPLETED -> "SUCCESS", CANCELED -> "CANCELLED", any other state -> "FAILED".
  static std::string statusName(int32_t state);
};

class TransferNetworkInfoBuilder : public TransferStatsBuilder {
 public:
  explicit TransferNetworkInfoBuilder(const NetworkConnectionInfo& info);

  // "Transfer Library 1.0 (" + platform + ")": the platform description, else product name,
  // architecture and OS version joined by blanks, else "unknown".
  static std::string userAgent(const NetworkConnectionInfo& info);
};

}  // namespace Plx
