#pragma once
// ProgressEventMarshaller: the page message of a progress record (category 0), context
// "cte_plugin_transferProgress", content of 32 string members: "bytesSent", "totalBytes", "eta",
// "rawRate" (bits per second), the 24 data- and control-plane counters and the three file counts under
// their own names, each the decimal digits of the counter, and "formatRate", the rate as bytes per
// second with a unit (formatRate).

#include <cstdint>

#include "portal/TransferEventMarshaller.h"

class ProgressEventMarshaller : public TransferEventMarshaller {
 public:
  std::string getContext(EventPtr event) override;
  std::string getContent(EventPtr event) override;

  // ByteFormatter::formatBits of the rate with 2 decimals, then "/sec": 0 gives "0 B/sec", 8192 "1 KB/sec",
  // 12582912 "1.5 MB/sec".
  static std::string formatRate(std::uint64_t bitsPerSecond);
};
