/*
 * Turns a run's statistics and the host's network description into named JSON members. Each
 * constructor fills the info_ map inherited from TransferStatsBuilder, and getInfo copies it out.
 * The static functions supply the texts derived from transport, state and platform.
 */
#include "sdk/TransferStatsBuilder.h"

#include "sdk/TransferLibrary.h"
#include "sdk/TransferNotification.h"

namespace Plx {
namespace {

// The cast names jsoncpp's own 64-bit type, because uint64_t may be a different type of the same
// width and make the constructor call ambiguous.
Json::Value unsignedValue(uint64_t number) { return Json::Value(static_cast<Json::UInt64>(number)); }

}  // namespace

TransferStatsInfoBuilder::TransferStatsInfoBuilder(const TransferStatistics& statistics) {
  info_["direction"] = statistics.direction == 0 ? "UPLOAD" : "DOWNLOAD";
  info_["targetAgent"] = statistics.targetAgent;
  info_["totalTransferredBytes"] = unsignedValue(statistics.totalTransferredBytes);
  info_["totalTime"] = unsignedValue(statistics.totalTime);
  info_["avgTransferSpeed"] = unsignedValue(statistics.avgTransferSpeed);
  info_["protocol"] = protocolName(statistics.transport);
  info_["transferStatus"] = statusName(statistics.state);
  info_["filesToTransfer"] = unsignedValue(statistics.filesToTransfer);
  info_["filesTransferred"] = unsignedValue(statistics.filesTransferred);
  info_["filesSkipped"] = unsignedValue(statistics.filesSkipped);
  info_["filesInError"] = unsignedValue(statistics.filesInError);
  info_["transferId"] = statistics.transferId;
}

std::string TransferStatsInfoBuilder::protocolName(const std::string& transport) {
  if (transport == "TCP") return "cvtcp";
  if (transport == "HTTP") return "http";
  return "cvwan";
}

std::string TransferStatsInfoBuilder::statusName(int32_t state) {
  if (state == COMPLETED) return "SUCCESS";
  if (state == CANCELED) return "CANCELLED";
  // Unfinished states land here too: statistics taken in state 5, TRANSFERRING, read FAILED.
  return "FAILED";
}

TransferNetworkInfoBuilder::TransferNetworkInfoBuilder(const NetworkConnectionInfo& info) {
  if (!info.ipAddress.empty()) info_["hostIP"] = info.ipAddress;
  if (!info.macAddress.empty()) info_["macAddress"] = info.macAddress;
  if (!info.hostName.empty()) info_["hostName"] = info.hostName;
  info_["userAgent"] = userAgent(info);
}

std::string TransferNetworkInfoBuilder::userAgent(const NetworkConnectionInfo& info) {
  std::string platform = info.platformDescription;
  // The product name decides: without it, architecture and version are ignored and the platform
  // becomes "unknown". An empty architecture leaves two blanks in a row.
  if (platform.empty() && !info.osProductName.empty())
    platform = info.osProductName + " " + info.processorArchitecture + " " + info.osVersion;
  if (platform.empty()) platform = "unknown";
  return "Transfer Library " + libraryVersion() + " (" + platform + ")";
}

}  // namespace Plx
