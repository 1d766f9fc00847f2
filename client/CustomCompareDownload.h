#pragma once
// CustomCompareDownload: a library download (Plx::Download) that decides file by file what the engine
// moves. Construction copies the exclusion entries (TransferControls) and installs its compare step as
// the download's per-file compare function; the engine then asks it once per file of the manifest, on
// an engine thread, with the engine's own proposal (2 transfer, 1 skip):
//   - a name on the automatic exclusion list (its last component in lower case; ExclusionFileStat,
//     which reads the list from the configuration at every call) is skipped;
//   - else, with an exclusion entry of the same name: status "WAITING_TO_DELETE" or "DELETED" skips;
//     "SUCCESS" or "SKIPPED" skips when name, type, size and time are all equal (an earlier delivery
//     already has this very file); anything else keeps the proposal;
//   - else the proposal stands.
// Every decision is traced ("got compare event for file: ...", "set file disposition for file: <name>
// to <n>"). A check that fails (no configuration registered, for example) is logged as an error and
// keeps the proposal: nothing thrown reaches the engine.
//
// The installed function never refers to a destroyed download: it reaches the object through a gate
// that the destructor closes first, waiting for a check in progress. (The library's own destructor
// waits for a running run only after this class's members are gone, and a download released inside
// one of its handlers lets its run finish on a thread of its own.)
//
// The entries are complete before the transfer starts and only read afterwards: no further lock.

#include <cstdint>
#include <memory>
#include <string>

#include "client/TransferControls.h"
#include "config/ExclusionFileStat.h"
#include "logging/Logger.h"
#include "modules/DeliveryGate.h"
#include "sdk/Transfer.h"

namespace client {

class CustomCompareDownload : public Plx::Download {
 public:
  explicit CustomCompareDownload(ExclusionEntries exclusionEntries);
  ~CustomCompareDownload() override;

  // The disposition for one file of the manifest.
  uint32_t compare(const Plx::FileManifestEntry& entry, uint32_t proposed);
  // The exclusion check for the path `name`.
  virtual std::shared_ptr<ExclusionFileStat> createFileStat(const std::string& name);

 private:
  ExclusionEntries exclusionEntries_;
  LoggerPtr log_;
  std::shared_ptr<modules::DeliveryGate> gate_ = std::make_shared<modules::DeliveryGate>();
};

}  // namespace client
