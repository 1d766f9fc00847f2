#pragma once
// StatisticsParser: the statistics of one finished transfer as the JSON text of its manifest. Every
// value is a JSON string: "transferId", "direction" ("DOWNLOAD" for 1, else "UPLOAD"), "status" (the
// state's name, or its number in decimal outside 0..12), "transferRate", "protocol" ("cvwan" for
// "UDP", "cvtcp" for "TCP", "http" for "HTTP", else empty; exact match), "server", "restarts",
// "filesToTransfer", "filesTransferred", "filesSkipped", "fileInError", "totalBytesToTransfer",
// "totalBytesTransferred", "duration", "hostName", "hostIP", "version", "exitCode", and under "files"
// one object per file ("name", "status", "size", "bytesTransferred", "type", "modifyTime") or null
// when the record lists none. Shared by the transfer client and the user library; stateless after
// construction and safe to use from several threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "sdk/TransferStatistics.h"

class StatisticsParser {
 public:
  StatisticsParser();
  virtual ~StatisticsParser() = default;

  // The object of the eighteen record members ("files" not included).
  virtual std::shared_ptr<Json::Value> parse(const Plx::TransferStatistics& statistics) const;
  // The per-file objects in the record's order; an empty pointer when the record has none.
  virtual std::shared_ptr<Json::Value> parseFiles(const Plx::TransferStatistics& statistics) const;

  // parse with "files" added, compact on one line, with one line feed at the end.
  std::string toJsonText(const Plx::TransferStatistics& statistics) const;
  // The name of a transfer state, or the number in decimal when it is below 0 or above 12.
  std::string getStateName(std::int32_t state) const;

 private:
  static Json::Value fileToJson(const Plx::FileResult& file);
  static std::string protocolName(const std::string& transport);
  static std::string directionName(std::int32_t direction);

  std::vector<std::string> stateNames_;
};
