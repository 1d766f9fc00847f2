#pragma once
// EventStatsFileWriter: the text statistics file of a finished transfer, "<transfer id>.txt" in the
// application's "perf" folder (AppEnvironment::getPerfFolder of the registered base folder; created
// when missing; an existing file of that name is replaced).
//
// Each notification adds one line "<time> <what>" to the body, in delivery order: "PROGRESS <bytes
// transferred>", "ERROR <message>", the state's name, or the event type's name and its message (a
// bandwidth-throttle event's "BANDWIDTH_THROTTLE" value). A POST_TRANSFER_EVENT gives the file its
// transfer id and its "bytesTransferred" (the event's "transferSize"). finish writes the header, then
// the body; writeHeader does nothing. Header, one item per line:
//   transferID, apiKey ("******": the key itself never reaches the file), direction, transferType,
//   configID, bytesTransferred, appVersion, os, osVersion, usingProxy (true/false), provider; with a
//   transfer its transferredFiles, skippedFiles, inErrorFiles and exitCode; then one empty line.
// A file that cannot be written is logged by FileWriter ("Cannot write to file: <path>, <cause>") and nothing
// else happens; without a registered AppPathConfigurator finish throws the container's
// std::out_of_range.

#include <memory>
#include <sstream>
#include <string>

#include "client/EventStatsWriter.h"

namespace client {

class EventStatsFileWriter : public EventStatsWriter {
 public:
  EventStatsFileWriter(const std::string& payloadText, std::shared_ptr<Plx::Transfer> transfer);

  void writeHeader() override {}
  void finish() override;
  void writeProgress(const std::string& time, const Plx::TransferProgress& progress) override;
  void writeEvent(const std::string& time, const Plx::TransferEvent& event) override;
  void writeError(const std::string& time, const Plx::TransferError& error) override;
  void writeState(const std::string& time, const Plx::TransferStateEvent& state) override;

  // The header text as finish writes it.
  std::string headerText() const;
  std::string bodyText() const { return body_.str(); }

 private:
  std::ostringstream body_;
  std::string transferSize_;
  std::string transferId_;
};

}  // namespace client
