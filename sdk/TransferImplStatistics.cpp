// TransferImpl: the statistics record and the progress of engine statistics notifications.

#include <cstring>

#include "sdk/TransferImpl.h"

#include "sdk/APIRequestFactory.h"
#include "sdk/StatisticsPublisher.h"

namespace Plx {

// Keeps one statistics record that engine notifications, the run thread and callers share, and
// hands out copies of it. updateStatistics copies engine figures into the record, onStatistics
// turns them into progress events, and publishStatistics passes a copy on when the run ends.
// refreshStatistics fills in host, state and server just before a copy is made, and needs
// statisticsMutex_ to be held by its caller. Where both mutexes are needed, snapshotMutex_ is
// taken first.
void TransferImpl::refreshStatistics() {
  statistics_.hostName = getHostName();
  statistics_.hostAddress = getHostAddress();
  statistics_.transferId = transferId_;
  statistics_.direction = transferType_;
  statistics_.state = state_.load();
  statistics_.targetAgent = connectedServer_;
  statistics_.version = "1.1";
}

TransferStatistics TransferImpl::getStatistics() {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  refreshStatistics();
  TransferStatistics copy = statistics_;
  copy.files.clear();
  return copy;
}

TransferStatistics TransferImpl::getStatisticsWithFiles() {
  // Held throughout, so a session cannot be torn down by takeStatisticsSnapshot between reading
  // the figures and the file results. getStatistics has released statisticsMutex_ before it is
  // locked again below, as that mutex is not recursive.
  std::lock_guard<std::recursive_mutex> snapshot(snapshotMutex_);
  TransferStatistics copy = getStatistics();
  // From FAILED on only the saved results are used; before that they are the fallback when
  // liveFileResults returns false.
  if (state_.load() >= FAILED || !liveFileResults(&copy.files)) {
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    copy.files = savedFileResults_;
  }
  return copy;
}

bool TransferImpl::liveFileResults(std::vector<FileResult>*) { return false; }

void TransferImpl::setSavedFileResults(std::vector<FileResult> results) {
  std::lock_guard<std::recursive_mutex> snapshot(snapshotMutex_);
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  savedFileResults_ = std::move(results);
}

void TransferImpl::setCurrentRetry(uint16_t retry) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  statistics_.currentRetry = retry;
}

void TransferImpl::setExitCode(uint16_t code) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  statistics_.exitCode = code;
}

void TransferImpl::updateStatistics(const tecl_session_stats* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  statistics_.transport = std::string(block->protocol, strnlen(block->protocol, sizeof block->protocol));
  statistics_.totalBytes = static_cast<uint64_t>(block->tb);
  statistics_.totalTransferredBytes = static_cast<uint64_t>(block->total_transferred);
  // The engine counts files as signed 32-bit numbers; a negative count would wrap, so it reads as 0.
  const auto count = [](int32_t n) { return n > 0 ? static_cast<uint64_t>(n) : uint64_t{0}; };
  statistics_.filesToTransfer = count(block->files_to_transfer);
  statistics_.filesTransferred = count(block->files_transferred);
  statistics_.filesSkipped = count(block->files_skipped);
  statistics_.filesInError = count(block->files_failed);
  const int64_t start = block->start_time;
  const int64_t end = block->end_time;
  // A missing or reversed time gives 0, which also keeps the speed below from dividing by zero.
  // With start 1000000, end 3000000 and 5000000 transferred in the session, totalTime is 2000 and
  // the speed 2500000.
  statistics_.totalTime = start > 0 && end > 0 && end >= start ? static_cast<uint64_t>((end - start) / 1000) : 0;
  statistics_.avgTransferSpeed =
      statistics_.totalTime > 0
          ? static_cast<uint64_t>(static_cast<double>(block->session_transferred) / static_cast<double>(statistics_.totalTime) * 1000.0)
          : 0;
}

void TransferImpl::onStatistics(const tecl_session_stats& block) {
  logf(LogLevel::verbose,
       "Stats: tb: %llu, skipped: %llu, acked: %llu, acked_recv: %llu, total_transferred: %llu session_transferred: %llu\n",
       static_cast<unsigned long long>(block.tb), static_cast<unsigned long long>(block.skipped),
       static_cast<unsigned long long>(block.acked), static_cast<unsigned long long>(block.acked_recv),
       static_cast<unsigned long long>(block.total_transferred),
       static_cast<unsigned long long>(block.session_transferred));
  // Exceptions stop here, so they do not travel back into the engine's callback and the caller
  // still goes on to updateStatistics.
  try {
    const std::shared_ptr<TransferProgress> progress = progress_.makeProgress(transferId_, transferType_, block);
    logf(LogLevel::verbose, "Progress:  filesDone: %llu, filesSkipped: %llu, filesFailed: %llu\n",
         static_cast<unsigned long long>(progress->networkStats().files_transferred),
         static_cast<unsigned long long>(progress->networkStats().files_skipped),
         static_cast<unsigned long long>(progress->networkStats().files_failed));
    // The progress just built is still delivered; later blocks are skipped because
    // onEngineNotification checks this flag.
    if (state_.load() >= FAILED) progressOn_.store(false);
    deliver(progress);
  } catch (const std::exception& e) {
    logf(LogLevel::verbose, "Exception caught processing stats: %s\n", e.what());
  }
}

void TransferImpl::publishStatistics() {
  StatisticsPublication publication;
  publication.factory = requestFactory_.get();
  publication.log = [this](bool verbose, const std::string& text) {
    log(verbose ? LogLevel::verbose : LogLevel::normal, text + "\n");
  };
  // Without an endpoint the publisher only says that publication is off: nothing to collect.
  if (!requestFactory_->statisticsUrl().empty()) {
    publication.network = getNetworkInfo();
    publication.statistics = getStatistics();
    publication.transferId = valueOr("jsId", transferId_);
    publication.hostName = getHostName();
    publication.timing = timing_.publication;
    // Without a wait function of its own, the publisher gets one that cancel can cut short, so a
    // cancelled run is not held up by its pauses.
    if (!publication.timing.wait) {
      publication.timing.wait = [this](std::chrono::milliseconds duration) { return waitUnlessCancelled(duration); };
    }
  }
  Plx::publishStatistics(publication);
}

}  // namespace Plx
