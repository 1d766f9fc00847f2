/*
 * Delivers manifest files by HTTP and remembers the paths of those that got no reply in an
 * in-memory queue, while the files on disk are the lasting record. The folder scan in start queues
 * what it finds; the notifier's manifests are sent at once. Both ways meet in handleSendResult,
 * which deletes the file or queues its path, and the resend thread takes one path per expired
 * wait. pushBack and popFront rely on their caller to hold queueLock_. start sets folder_ before
 * it subscribes, because deletion compares paths with it.
 */
#include "portal/ManifestQueue.h"

#include <boost/filesystem.hpp>

#include "common/AppEnvironment.h"
#include "config/IJsonConfig.h"
#include "http/GAReporterImpl.h"
#include "http/RestLogMask.h"
#include "http/RestResponse.h"
#include "logging/LogText.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/ManifestObject.h"
#include "portal/ManifestRestCall.h"

namespace fs = boost::filesystem;

namespace {

fs::path nativePath(const fileops::FilePath& path) { return fs::path(path.getUtf8String()); }

}  // namespace

ManifestQueue::ManifestQueue() : ManifestQueue(Options()) {}

ManifestQueue::ManifestQueue(Options options)
    : options_(std::move(options)), log_(logger::get_logger("ManifestQueue")) {}

ManifestQueue::~ManifestQueue() {
  // An exception that leaves a destructor ends the process, so it is logged instead. Virtual calls
  // no longer reach a derived class here: stop uses this class's own cancelWait.
  try {
    stop();
  } catch (const std::exception& e) {
    log_->error("stop failed: ", e.what());
  }
}

void ManifestQueue::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
  if (!stopped_) return;
  folder_ = options_.folder ? options_.folder() : AppEnvironment::create()->getInteractiveManifestFolder();
  subscription_ = ServiceContainer::resolve<IEventNotifier>()->subscribe(
      NEW_MANIFEST, [this](UserCommandMessage& message) { onNewManifest(message); });
  // Cleared before the thread starts, since resendLoop tests it first and would return at once.
  stopped_ = false;
  log_->debug("starting...");
  // A cancel left by the last stop that found no wait under way must not end the first wait.
  timer_.reset();
  loadPendingManifests(folder_);
  resendThread_ = std::thread([this] { resendLoop(); });
}

void ManifestQueue::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
  if (subscription_.id >= 0) {
    ServiceContainer::resolve<IEventNotifier>()->unsubscribe(subscription_);
    subscription_ = SubscriptionId();
  }
  if (stopped_) return;
  // Set before the wait is cancelled, so that a loop that wakes now finds the flag and leaves
  // without another resend.
  stopped_ = true;
  log_->debug("stopping...");
  cancelWait();
  if (resendThread_.joinable()) {
    if (resendThread_.get_id() == std::this_thread::get_id()) {
      log_->error("stop called on the resend thread; the thread is left to end by itself");
      resendThread_.detach();
    } else {
      resendThread_.join();
    }
  }
  // Cleared after the join, because a resend that was under way may have put its path back. The
  // files stay on disk for the next start to queue.
  clear();
}

void ManifestQueue::loadPendingManifests(const fileops::FilePath& folder) {
  boost::system::error_code error;
  if (!fs::is_directory(nativePath(folder), error)) {
    log_->debug("Manifest folder does not exist, therefore no pending manifest to send: ",
               logger::escaped(folder.getUtf8String()));
    return;
  }
  std::lock_guard<std::mutex> lock(queueLock_);
  for (fs::directory_iterator it(nativePath(folder), error), end; !error && it != end; it.increment(error)) {
    // This is the status of the entry itself, so a symbolic link is skipped, in line with what
    // deleteManifestFile accepts.
    if (fs::is_regular_file(it->symlink_status())) {
      const fileops::FilePath path(it->path());
      log_->debug("loading manifest file: ", logger::escaped(path.getUtf8String()));
      pushBack(path);
    } else {
      log_->debug("manifest file detected is not a regular file ");
    }
  }
  if (error) log_->error("Cannot read the manifest folder ", folder.getUtf8String(), ": ", error.message());
}

void ManifestQueue::onNewManifest(const UserCommandMessage& message) {
  const std::string text = message.getValue(UserCommandKeys::MANIFEST_PATH_KEY);
  log_->debug("handle new manifest: ", logger::escaped(text));
  auto manifest = std::make_shared<ManifestObject>(fileops::FilePath(text));
  // read comes first because isValid looks at the document that read fills. A file that fails
  // either test is not queued but handed to deletion, which still refuses a path outside folder_.
  if (manifest->read() && manifest->isValid()) {
    handleSendResult(sendManifest(manifest), manifest, false);
    return;
  }
  log_->debug("Cannot load manifest file: ", logger::escaped(text));
  deleteManifestFile(manifest->getPath());
}

int ManifestQueue::sendManifest(const std::shared_ptr<ManifestObject>& manifest) {
  const std::shared_ptr<RestResponse> response = ManifestRestCall().send(manifest);
  log_->debug("send manifest response status: ", response->getStatusCode(),
              " response msg: ", logger::escaped(rest::maskBody(response->getBody())));
  return response->getStatusCode();
}

// lockHeld says whether the caller already holds queueLock_: std::mutex is not recursive, so
// resendFront, which holds it, must not lock again, while onNewManifest comes without it. For
// example, status 503 is reported as failed and the file deleted, whereas -1 puts the path at the
// back of the queue.
void ManifestQueue::handleSendResult(int status, const std::shared_ptr<ManifestObject>& manifest, bool lockHeld) {
  reportSendResult(status);
  const fileops::FilePath& path = manifest->getPath();
  if (status == -1) {
    log_->debug("Should not delete manifest file: ", logger::escaped(path.getUtf8String()));
    if (lockHeld) {
      pushBack(path);
    } else {
      std::lock_guard<std::mutex> lock(queueLock_);
      pushBack(path);
    }
    return;
  }
  if (deleteManifestFile(path))
    log_->debug("successfully deleted manifest file: ", logger::escaped(path.getUtf8String()));
  else
    log_->error("error occurred when deleting manifest file: ", logger::escaped(path.getUtf8String()));
}

bool ManifestQueue::deleteManifestFile(const fileops::FilePath& path) {
  const std::string text = path.getUtf8String();
  log_->debug("delete manifest file: ", logger::escaped(text));
  if (text.empty()) {
    log_->error("Manifest file not deleted: the path is empty");
    return false;
  }
  const fs::path file = nativePath(path).lexically_normal();
  fs::path folder = nativePath(folder_).lexically_normal();
  // A folder given with a trailing slash can normalise to one ending in ".", which would not equal
  // the parent of a file in it.
  if (folder.filename() == ".") folder = folder.parent_path();
  // Normalised text is compared, without resolving links: with the folder /m/in, the path
  // /m/in/../x becomes /m/x, whose parent /m differs, so it is refused. An empty folder is ruled
  // out first, since a bare file name has an empty parent and would match it.
  const bool inFolder = !folder.empty() && file.parent_path() == folder;
  if (!inFolder || file.filename() == "." || file.filename() == "..") {
    log_->error("Manifest file not deleted: not directly in the manifest folder: ", logger::escaped(text));
    return false;
  }
  boost::system::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) {
    log_->error("Manifest file not deleted: not a regular file: ", logger::escaped(text));
    return false;
  }
  // remove returns false without an error when the file vanished after the test above, hence the
  // two conditions and the "already gone" text.
  if (!fs::remove(file, error) || error) {
    log_->error("Manifest file not deleted: ", logger::escaped(text), ": ", error ? error.message() : "already gone");
    return false;
  }
  return true;
}

void ManifestQueue::reportSendResult(int status) {
  const std::shared_ptr<IGAReporter> reporter = getReporter();
  if (!reporter) return;
  if (status == 200)
    reporter->reportEvent("Tessarin App", "send-manifest-success", "", -1);
  else
    reporter->reportEvent("Tessarin App", "send-manifest-failed", std::to_string(status), -1);
}

std::shared_ptr<IGAReporter> ManifestQueue::getReporter() {
  // The notifier's thread and the resend thread can both report first; the lock makes them share
  // one reporter. A factory that returns null is asked again at the next report.
  std::lock_guard<std::mutex> lock(reporterLock_);
  if (!reporter_) {
    if (options_.reporter)
      reporter_ = options_.reporter();
    else
      reporter_ = std::make_shared<GAReporterImpl>(ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl());
  }
  return reporter_;
}

void ManifestQueue::pushBack(const fileops::FilePath& path) {
  log_->trace("push ", logger::escaped(path.getUtf8String()), " back to queue");
  queue_.push_back(path);
}

void ManifestQueue::popFront() {
  log_->trace("pop manifest queue");
  queue_.pop_front();
}

void ManifestQueue::clear() {
  log_->trace("clear manifest queue");
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.clear();
}

std::deque<fileops::FilePath> ManifestQueue::queued() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queue_;
}

std::chrono::milliseconds ManifestQueue::period() const {
  if (options_.period) return options_.period();
  return std::chrono::seconds(ServiceContainer::resolve<IJsonConfig>()->getRetryFrequency());
}

void ManifestQueue::resendLoop() {
  while (!stopped_) {
    const AsyncTimer::State result = waitPeriod(period());
    if (result == AsyncTimer::Cancelled) {
      log_->debug("Manifest timer was cancelled");
      break;
    }
    // A stop can set the flag just as the period runs out, when the result is Expired and not
    // Cancelled.
    if (stopped_) break;
    if (result != AsyncTimer::Expired) continue;
    // An exception that left the thread's function would end the process, so it is logged and the
    // loop goes on to the next wait.
    try {
      resendFront();
    } catch (const std::exception& e) {
      log_->error("Manifest resend failed: ", e.what());
    }
  }
  log_->trace("ManifestQueue thread exit...");
}

void ManifestQueue::resendFront() {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (queue_.empty()) return;
  const fileops::FilePath path = queue_.front();
  auto manifest = std::make_shared<ManifestObject>(path);
  // The path was copied above because this destroys the element. Taking it off before the send
  // lets a status of -1 append it again: [a, b] becomes [b, a], and b has the next turn.
  popFront();
  if (manifest->read() && manifest->isValid()) {
    log_->debug("loading manifest file: ", logger::escaped(path.getUtf8String()));
    handleSendResult(sendManifest(manifest), manifest, true);
    return;
  }
  log_->error("error loading manifest file: ", logger::escaped(path.getUtf8String()));
  deleteManifestFile(path);
}
