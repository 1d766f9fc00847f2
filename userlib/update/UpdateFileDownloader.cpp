/*
 * Takes an update from the information request to a checked installer in "Updates". checkForUpdate
 * and downloadUpdate first claim downloading_, then sendDownload shares one Download between two
 * lambdas: the body receiver, which opens, writes and hashes through beginFile and writePiece, and
 * the response callback, which ends in onDownloadResponse. That method weighs the collected state,
 * commits or abandons the file, releases the claim and reports through a callback. The lambdas
 * hold the downloader weakly, so a running transfer does not keep it alive.
 */
#include "userlib/update/UpdateFileDownloader.h"

#include <json/value.h>

#include <stdexcept>

#include "common/VersionChecker.h"
#include "config/IJsonConfig.h"
#include "config/UpdateSignature.h"
#include "http/IHttpClientAdapter.h"
#include "http/NoRetryPolicy.h"
#include "http/PercentEncode.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"
#include "platform/AtomicFileReplace.h"
#include "platform/CreateFolders.h"
#include "platform/ErrorText.h"
#include "userlib_key_tables.h"

namespace {

using userlib::AppGuiKeys;

std::string folderFailureText() {
  return std::string(AppGuiKeys::ERROR_FAILED_DOWNLOAD_UPDATE_VALUE) + " The update folder could not be created.";
}

std::string writeFailureText() {
  return std::string(AppGuiKeys::ERROR_FAILED_DOWNLOAD_UPDATE_VALUE) + " The update file could not be written to disk.";
}

// The download's path below the host: each segment of the record's location and the file name
// percent-encoded, so that no byte of the update information changes which resource is asked for (a
// "?" or "#") or reaches the request line and the log raw (blanks, line breaks, NULs).
std::string downloadPath(const UpdateInfo& info) {
  std::string path;
  for (std::size_t start = 0;;) {
    const std::size_t slash = info.location.find('/', start);
    // A length of npos takes the rest of the string, so the last segment needs no code of its own:
    // "rel/win" adds "rel", then "/", then "win". After a trailing slash `start` equals the
    // length, which substr accepts, giving an empty segment.
    path += rest::percentEncode(info.location.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  return path + "/" + rest::percentEncode(info.fileName);
}

std::string integrityFailureText() {
  return std::string(AppGuiKeys::ERROR_FAILED_DOWNLOAD_UPDATE_VALUE) + " " + UpdateFileDownloader::kNotGenuineText;
}

}  // namespace

UpdateFileDownloader::UpdateFileDownloader() : UpdateFileDownloader(createVersionChecker(), gaReporterFactory()) {}

UpdateFileDownloader::UpdateFileDownloader(std::shared_ptr<IVersionChecker> versionChecker,
                                           AnalyticsReporterFactory reporters)
    : IUpdateChecker(std::move(versionChecker)),
      makeReporter_(std::move(reporters)),
      log_(logger::get_logger("UpdateFileDownloader")) {}

UpdateFileDownloader::~UpdateFileDownloader() = default;

IJsonConfig& UpdateFileDownloader::getConfig() { return *ServiceContainer::resolve<IJsonConfig>(); }

IHttpClientAdapter& UpdateFileDownloader::getHttpClient() { return *ServiceContainer::resolve<IHttpClientAdapter>(); }

std::shared_ptr<AppEnvironment> UpdateFileDownloader::getAppEnvironment() { return AppEnvironment::create(); }

std::string UpdateFileDownloader::checkForUpdate(std::int32_t eventCode) {
  if (!requestLatestVersion()) return "fail";
  getConfig().setUpdateCheckedNow();
  // One record for every step below: a check on another thread may replace the checker's meanwhile.
  const UpdateInfo info = getUpdateInfo();
  const std::string current = getCurrentVersion();
  if (!VersionChecker::isNewer(info.latestVersion, current)) {
    if (log_->is_enabled(logger::info)) log_->info("Running v", current, ", latest available version");
    return "latest";
  }
  if (log_->is_enabled(logger::info)) log_->info("Running v", current, ", v", info.latestVersion, " available");
  if (!isPlainFileName(info.fileName)) {
    if (log_->is_enabled(logger::error))
      log_->error("The update information names no plain installer file name (\"", logger::escaped(info.fileName),
                  "\"); the update is not downloaded");
    return "fail";
  }
  // The existence test has to come first: keptInstallerIsGenuine treats an unreadable file as not
  // genuine, so for a missing one it would log a removal that has no object. When it returns
  // false, control goes on to the claim.
  if (isInUpdatesFolder(info.fileName) && keptInstallerIsGenuine(info)) {
    downloaded(info);
  } else if (claimDownload()) {
    try {
      reportDownloadEvent(eventCode, info.latestVersion);
      sendDownload(info);
    } catch (...) {
      downloading_ = false;  // nothing was sent: the next check may start the download
      throw;
    }
  } else if (log_->is_enabled(logger::debug)) {
    log_->debug("The update is being downloaded already");
  }
  return "updateavailable";
}

void UpdateFileDownloader::reportDownloadEvent(std::int32_t eventCode, const std::string& text) {
  std::shared_ptr<IGAReporter> reporter;
  {
    std::lock_guard<std::mutex> lock(reporterMutex_);
    // Made under the lock, so two first events cannot create two reporters. If the factory throws,
    // the member stays empty and the next event tries again.
    if (!analyticsReporter_) analyticsReporter_ = makeReporter_(getConfig().getAnalyticsUrl());
    reporter = analyticsReporter_;
  }
  // Called on a copy of the pointer after the lock is released, so a slow report does not block
  // other threads that need the reporter.
  reporter->reportEvent(eventCode, text);
}

// Unlike checkForUpdate, this compares no versions, looks for no kept installer and sends no
// event. True means that the claim was obtained, not that a request went out: a name refused by
// sendDownload is reported through the failure callback and still gives true.
bool UpdateFileDownloader::downloadUpdate() {
  if (!claimDownload()) return false;
  try {
    sendDownload(getUpdateInfo());
  } catch (...) {
    downloading_ = false;
    throw;
  }
  return true;
}

// State shared by the receiver and the response callback, and kept alive by their shared_ptr
// copies. It has no lock, because the receiver's calls come before the response callback.
struct UpdateFileDownloader::Download {
  platform::AtomicFileWriter file;
  UpdateSignature::Digest digest;  // of the bytes written so far
  // Means that opening was attempted, not that it succeeded; `failure` tells the two apart.
  bool begun = false;
  // The failure text of the file's side; empty while writing went well.
  std::string failure;
};

// The caller must hold the claim. On a normal return the claim has either been released here or is
// left for onDownloadResponse; on a throw the caller releases it.
void UpdateFileDownloader::sendDownload(const UpdateInfo& info) {
  const std::weak_ptr<UpdateFileDownloader> self = weak_from_this();
  // Without an owning shared_ptr both lambdas would fail to lock the downloader: the outcome would
  // be dropped and the claim would stay taken. Throwing lets the caller release it.
  if (self.expired()) throw std::logic_error("an UpdateFileDownloader must be owned by a std::shared_ptr to download");
  // checkForUpdate has filtered such names already, but downloadUpdate passes on whatever the
  // record holds, including the empty name of a record not yet filled. No response will arrive to
  // end the claim, so it ends here.
  if (!isPlainFileName(info.fileName)) {
    downloading_ = false;
    if (log_->is_enabled(logger::error))
      log_->error("cannot write update to file : \"", logger::escaped(info.fileName),
                  "\" is not a plain file name");
    downloadFailed(writeFailureText());
    return;
  }
  auto download = std::make_shared<Download>();
  RestRequest request;
  request.url = "https://" + getConfig().getUpdateUrl() + "/" + downloadPath(info);
  request.json = Json::Value();
  request.callType = DOWNLOAD_UPDATE_FILE;
  // The receiver cannot start over: the body of a second attempt would be appended to bytes
  // already written and hashed.
  request.retryPolicy = std::make_shared<rest::no_retry_policy>();
  // The limit is 1 << 30, which is 1,073,741,824 bytes.
  request.maxBodyBytes = maxInstallerBytes;
  // The receiver runs on the HTTP worker before the response callback, which owns the outcome.
  request.bodyReceiver = [self, download, fileName = info.fileName](const char* data, std::size_t size) {
    // Locked for each piece, so the downloader may be destroyed between two pieces; the next piece
    // then returns false instead of using a dead object.
    const auto downloader = self.lock();
    if (!downloader) return false;
    if (!download->begun && !downloader->beginFile(*download, fileName)) return false;
    return downloader->writePiece(*download, data, size);
  };
  // `info` is captured by value because the argument is a local or a temporary of the caller, gone
  // by the time an asynchronous answer arrives.
  getHttpClient().getAsync(request, [self, info, download](std::shared_ptr<RestResponse> response) {
    if (auto downloader = self.lock()) downloader->onDownloadResponse(info, download, std::move(response));
  });
}

bool UpdateFileDownloader::beginFile(Download& download, const std::string& fileName) {
  // Set before anything can fail, so that a failed opening is not attempted a second time in
  // onDownloadResponse.
  download.begun = true;
  if (!ensureUpdatesFolder()) {
    download.failure = folderFailureText();
    return false;
  }
  // Resolving the folder can throw, while open reports an error number. Both end in the same
  // failure text, and neither leaves as an exception into the HTTP client that called the
  // receiver.
  try {
    fileops::FilePath path = getAppEnvironment()->getUpdatesFolder();
    path.append(fileName);
    const int error = download.file.open(path.getUtf8String());
    if (error == 0) return true;
    if (log_->is_enabled(logger::error)) log_->error("cannot write update to file : ", platform::errorText(error));
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("cannot write update to file : ", e.what());
  }
  download.failure = writeFailureText();
  return false;
}

bool UpdateFileDownloader::writePiece(Download& download, const char* data, std::size_t size) {
  const int error = download.file.write(data, size);
  if (error == 0) {
    // Hashed only after the write succeeded, so the digest covers the bytes handed to the file and
    // no others.
    download.digest.update(data, size);
    return true;
  }
  if (log_->is_enabled(logger::error)) log_->error("cannot write update to file : ", platform::errorText(error));
  download.failure = writeFailureText();
  download.file.abandon();
  return false;
}

// Each branch requires an empty `failure`, so the first problem found decides the text. beginFile,
// writePiece and isGenuine run inside the conditions: a branch is entered when its step fails, and
// success moves on to the next test. A streamed 200 answer thus skips the opening and the late
// body, is checked by isGenuine, and reaches commit. An empty body opens the file here, and its
// digest over zero bytes is then judged like any other.
void UpdateFileDownloader::onDownloadResponse(const UpdateInfo& info, const std::shared_ptr<Download>& download,
                                              std::shared_ptr<RestResponse> response) {
  const std::int32_t status = response->getStatusCode();
  // What the receiver noted takes precedence over the status, so a disk problem that stopped the
  // transfer is not reported as a failed connection.
  std::string failure = download->failure;
  if (failure.empty() && status != 200) {
    if (log_->is_enabled(logger::warning)) {
      // Without an answer the body holds the reason, which the log needs; a server's page does not.
      log_->warning(AppGuiKeys::ON_CHECK_FOR_UPDATE_FAIL_DIALOG, " Status code: ", status,
                    status == -1 ? " (" + response->body() + ")" : std::string());
    }
    failure = AppGuiKeys::ON_CHECK_FOR_UPDATE_FAIL_DIALOG;
  } else if (failure.empty() && !download->begun && !beginFile(*download, info.fileName)) {
    failure = download->failure;  // an empty installer: no piece came to open the file
  } else if (failure.empty() && !response->body().empty() &&
             !writePiece(*download, response->body().data(), response->body().size())) {
    failure = download->failure;  // a module that keeps bodies whole handed it over at the end
  } else if (failure.empty() && !isGenuine(info, download->digest)) {
    failure = integrityFailureText();
  } else if (failure.empty()) {
    const int error = download->file.commit();
    if (error != 0) {
      if (log_->is_enabled(logger::error)) log_->error("cannot write update to file : ", platform::errorText(error));
      failure = writeFailureText();
    } else if (log_->is_enabled(logger::debug)) {
      log_->debug("update downloaded");
    }
  }
  // Whatever did not reach its name goes before the update service hears of the outcome.
  download->file.abandon();
  response.reset();
  // Released before the callback runs, so a check on another thread that reacts to the outcome
  // does not find the finished download still claimed.
  downloading_ = false;
  if (failure.empty()) {
    downloaded(info);
  } else {
    downloadFailed(failure);
  }
}

bool UpdateFileDownloader::isGenuine(const UpdateInfo& info, UpdateSignature::Digest& digest) {
  const std::string hash = digest.hex();
  // The empty test matters by itself: a digest that yields no text would otherwise equal the empty
  // "sha256" of a document without that element. The comparison is of exact text, so digits in
  // another letter case do not match.
  if (hash.empty() || hash != info.sha256) {
    if (log_->is_enabled(logger::warning))
      log_->warning("The update's SHA-256 ", hash, " is not the published \"", logger::escaped(info.sha256), "\": ",
                    kNotGenuineText);
    return false;
  }
  std::string key;
  try {
    // The key is read only once the hash has matched. A failure to read it is logged here and does
    // not escape into the HTTP worker or checkForUpdate.
    key = UpdateSignature::signingKey(getConfig());
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("The update signing key could not be read: ", e.what());
  }
  if (!digest.verifies(info.signature, key)) {
    if (log_->is_enabled(logger::warning))
      log_->warning("The update's signature does not verify with the update signing key: ", kNotGenuineText);
    return false;
  }
  return true;
}

bool UpdateFileDownloader::keptInstallerIsGenuine(const UpdateInfo& info) {
  fileops::FilePath path = getAppEnvironment()->getUpdatesFolder();
  path.append(info.fileName);
  UpdateSignature::Digest digest;
  // The file is fed to the digest block by block, so it is not held in memory whole. `read` is
  // tested before the digest, because a reading that broke off has hashed only part of the file.
  const bool read = UpdateSignature::fileBytes(path.getUtf8String())([&digest](const unsigned char* block, std::size_t size) {
    digest.update(block, size);
    return true;
  });
  if (read && isGenuine(info, digest)) return true;
  // Not the published installer (another release's, or changed on disk): it goes, and the check
  // downloads the published one.
  if (log_->is_enabled(logger::warning))
    log_->warning("The installer in \"Updates\" is not the published one; it is removed and downloaded again");
  path.remove();
  return false;
}

// Turns both kinds of failure, an error number from createFolders and an exception from resolving
// the folder, into a logged false, so beginFile has a single result to test.
bool UpdateFileDownloader::ensureUpdatesFolder() {
  try {
    const std::string folder = getAppEnvironment()->getUpdatesFolder().getUtf8String();
    const int error = platform::createFolders(folder, 0777);
    if (error == 0) return true;
    if (log_->is_enabled(logger::error))
      log_->error("cannot create \"Updates\" folder to download update: ", platform::errorText(error));
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("cannot create \"Updates\" folder to download update: ", e.what());
  }
  return false;
}

// Runs on the thread of checkForUpdate's caller for a kept installer and on the HTTP worker for a
// fresh download, so the callback has to suit both. With no callback set, the outcome is dropped.
void UpdateFileDownloader::downloaded(const UpdateInfo& info) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (downloadedCallback_) downloadedCallback_(info);
}

// Called on the HTTP worker for a failed transfer, but on the starting thread when sendDownload
// refuses the file name.
void UpdateFileDownloader::downloadFailed(const std::string& text) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (downloadFailedCallback_) downloadFailedCallback_(text);
}

void UpdateFileDownloader::setDownloadedCallback(DownloadedCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  downloadedCallback_ = std::move(callback);
}

void UpdateFileDownloader::setDownloadFailedCallback(DownloadFailedCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  downloadFailedCallback_ = std::move(callback);
}

// nullptr becomes an empty std::function, which downloaded tests for. Once this returns, no call
// of the old callback is running or can begin, so its owner may destroy what it uses.
void UpdateFileDownloader::clearDownloadedCallback() { setDownloadedCallback(nullptr); }

void UpdateFileDownloader::clearDownloadFailedCallback() { setDownloadFailedCallback(nullptr); }
