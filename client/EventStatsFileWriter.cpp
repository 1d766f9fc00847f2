/*
 * Builds the text statistics file in memory and writes it in one go. The base class's process
 * chooses the write method for each notification, and each method adds its line to body_. The
 * header stands first in the file but is made last, because its transfer id and byte count are
 * known only after the post-transfer event has been fed. So finish must come after the last
 * notification.
 */
#include "client/EventStatsFileWriter.h"

#include "common/AppEnvironment.h"
#include "common/FileWriter.h"

namespace client {

EventStatsFileWriter::EventStatsFileWriter(const std::string& payloadText, std::shared_ptr<Plx::Transfer> transfer)
    : EventStatsWriter(payloadText, std::move(transfer), "EventStatsFileWriter") {}

// A line looks like "2024-03-05T07:08:09.012Z PROGRESS 1048576".
void EventStatsFileWriter::writeProgress(const std::string& time, const Plx::TransferProgress& progress) {
  body_ << time << " PROGRESS " << progress.getBytesTransferred() << '\n';
}

// An error without a message still gets its line, with nothing after "ERROR ".
void EventStatsFileWriter::writeError(const std::string& time, const Plx::TransferError& error) {
  body_ << time << " ERROR " << valueOf(error, "error_message") << '\n';
}

void EventStatsFileWriter::writeState(const std::string& time, const Plx::TransferStateEvent& state) {
  body_ << time << ' ' << Plx::TransferStateEvent::stateName(static_cast<int>(state.getState())) << '\n';
}

void EventStatsFileWriter::writeEvent(const std::string& time, const Plx::TransferEvent& event) {
  const int type = static_cast<int>(event.getEventType());
  body_ << time << ' ' << Plx::TransferEvent::eventTypeName(type) << ' ' << eventMessage(event) << '\n';
  // Only this event fills the two fields; without it the header shows both as empty, and a later
  // event of the same type replaces the earlier values.
  if (type == Plx::POST_TRANSFER_EVENT) {
    transferId_ = event.name();
    transferSize_ = valueOf(event, "transferSize");
  }
}

std::string EventStatsFileWriter::headerText() const {
  std::ostringstream header;
  header << "transferID: " << transferId_ << '\n'
         << "apiKey: ******\n"
         << "direction: " << direction() << '\n'
         << "transferType: " << transferType() << '\n'
         << "configID: " << configurationId() << '\n'
         << "bytesTransferred: " << transferSize_ << '\n'
         << "appVersion: " << appVersion() << '\n'
         << "os: " << osName() << '\n'
         << "osVersion: " << osVersion() << '\n'
         << "usingProxy: " << (usingProxy() ? "true" : "false") << '\n'
         << "provider: " << provider() << '\n';
  // Without a transfer the four lines are left out rather than written as zeros. The first call
  // also fixes the numbers, so a header asked for before the transfer ends would keep its early
  // counts.
  if (const Plx::TransferStatistics* s = statistics()) {
    header << "transferredFiles: " << s->filesTransferred << '\n'
           << "skippedFiles: " << s->filesSkipped << '\n'
           << "inErrorFiles: " << s->filesInError << '\n'
           << "exitCode: " << s->exitCode << '\n';
  }
  header << '\n';
  return header.str();
}

void EventStatsFileWriter::finish() {
  // The file name needs transferId_, which is why it is set here and not in the constructor.
  FileWriter writer(headerText() + body_.str(), AppEnvironment::create()->getPerfFolder());
  writer.setFileName(transferId_, ".txt");
  writer.write(true);
}

}  // namespace client
