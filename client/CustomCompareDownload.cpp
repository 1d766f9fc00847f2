/*
 * Answers the engine's question about each file of a download. The installed callback enters
 * compare through the gate, and compare starts from the engine's proposal and changes it only for
 * a reason to skip. Because the proposal is the starting value at each level, a check that does
 * not run or fails leaves the engine's own choice in force.
 */
#include "client/CustomCompareDownload.h"

#include <exception>

namespace client {

namespace {

constexpr uint32_t kSkip = 1;

}  // namespace

CustomCompareDownload::CustomCompareDownload(ExclusionEntries exclusionEntries)
    : exclusionEntries_(std::move(exclusionEntries)),
      log_(logger::get_logger("CustomCompareDownload")) {
  // The function holds its own shared pointer to the gate, so the gate outlives the object if the
  // engine still calls; the object itself is touched only inside run.
  setFileCompareCallback([this, gate = gate_](Plx::FileManifestEntry& entry, uint32_t proposed) -> uint32_t {
    uint32_t disposition = proposed;
    gate->run([&] { disposition = compare(entry, proposed); });
    return disposition;
  });
}

// This body runs before log_ and exclusionEntries_ are destroyed, both of which compare uses.
CustomCompareDownload::~CustomCompareDownload() { gate_->close(); }

std::shared_ptr<ExclusionFileStat> CustomCompareDownload::createFileStat(const std::string& name) {
  return std::make_shared<ExclusionFileStat>(fileops::FilePath(name));
}

uint32_t CustomCompareDownload::compare(const Plx::FileManifestEntry& entry, uint32_t proposed) {
  const bool tracing = log_->is_enabled(logger::trace);
  if (tracing) log_->trace("got compare event for file: ", entry.name);
  uint32_t answer = proposed;
  try {
    auto found = exclusionEntries_.find(entry.name);
    // The exclusion list comes before the entry, so a listed name is skipped even when its entry
    // would have kept the proposal.
    if (createFileStat(entry.name)->isExcluded()) {
      answer = kSkip;
    } else if (found != exclusionEntries_.end()) {
      const Plx::FileManifestEntry& x = *found->second;
      if (tracing) {
        log_->trace("tecl file entry vs exclusion entry info: ");
        log_->trace("\t names: ", entry.name, " | ", x.name);
        log_->trace("\t size: ", entry.size, " | ", x.size);
        log_->trace("\t type: ", entry.type, " | ", x.type);
        log_->trace("\t status: ", entry.status, " | ", x.status);
        log_->trace("\t time: ", entry.time, " | ", x.time);
      }
      // These two states skip without comparing anything. The next two need equality: with
      // "SUCCESS", a recorded size of 100 and a manifest size of 120, the files differ and a
      // proposal of 2 stays 2.
      if (x.status == "WAITING_TO_DELETE" || x.status == "DELETED") {
        answer = kSkip;
      } else if ((x.status == "SUCCESS" || x.status == "SKIPPED") && entry == x) {
        answer = kSkip;
      }
    } else if (tracing) {
      log_->trace("no exclusion entry found for file: ", entry.name);
    }
  } catch (const std::exception& e) {
    log_->error("file check failed for ", entry.name, ", keeping the engine's disposition: ", e.what());
    answer = proposed;
  }
  if (tracing) log_->trace("set file disposition for file: ", entry.name, " to ", answer);
  return answer;
}

}  // namespace client
