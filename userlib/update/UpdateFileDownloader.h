#pragma once
// UpdateFileDownloader: the update checker of the user process (and of the install helper). It reads
// the update information through the process's modules (the configuration, the HTTP client module
// and the application folder, each found in the ServiceContainer), downloads a newer installer into
// the application's "Updates" folder, reports an analytics event when a download starts, and tells
// the update service through two callbacks when the file is in place or the download failed.
//
// checkForUpdate(eventCode), on its caller's thread (blocked for the information request):
//   1. A failed information request gives "fail"; the last-check time is left as it was.
//   2. Otherwise the check time is stored ("update-checked"), and a version that is not newer than
//      the running one gives "latest".
//   3. A newer version whose "file" is not a plain file name gives "fail": nothing is downloaded and
//      nothing is written anywhere. Else the result is "updateavailable", and
//      - an installer of that name already in "Updates" that is genuine (below) is offered again:
//        downloadedCallback runs at once, with no request and no event; one that is not is deleted
//        (a warning line) and downloaded anew, as if it had not been there;
//      - else the analytics event of eventCode (9 automatic, 10 menu, 11 web page) with the version as
//        label is sent, and the download starts; its outcome arrives later through the callbacks.
//        While one download runs, a further check starts none (the running one reports).
//   The result says how the information request went, never how the download does.
//
// The download: one GET (no retry) of "https://" + host + "/" + location + "/" + file, every "/"-separated
// segment of location and the file name percent-encoded (rest::percentEncode: "a b/c?" asks for
// "a%20b/c%3F"), whose body may be at most maxInstallerBytes. The body is never held whole: it is
// written as it arrives, through one buffer of a fixed size, so the memory a download costs does not
// depend on the installer's size.
// Guarantees:
//   - an answer other than 200, no answer, a longer body, or one cut short: downloadFailedCallback
//     with "Could not connect to update server. Please try again.", and no file is left in "Updates"
//     (the folder itself may have been made once the body began);
//   - an "Updates" folder that is not a folder once the body begins (it could not be made, or a file
//     is in the way): "Could not download update. The update folder could not be created.";
//   - the body goes into a temporary file in "Updates", which is flushed to disk and renamed onto the
//     file's name only when the whole body arrived, every write and the close succeeded and the body
//     is genuine: a failure leaves nothing under that name and no temporary file, and a failed write
//     (which ends the download at once) gives "Could not download update. The update file could not
//     be written to disk.";
//   - genuine: the SHA-256 of the bytes, taken as they are written, is the record's "sha256" (64
//     lowercase hexadecimal digits) and the record's "signature" verifies over them with the update
//     signing key (UpdateSignature::signingKey of the configuration; none configured or compiled in:
//     nothing is genuine). Otherwise: "Could not download update. " + kNotGenuineText, with a warning
//     line. So no installer is offered, or left in "Updates", that the launcher's check would refuse;
//   - downloadedCallback gets the record of the check that started the download, taken under the
//     checker's lock, so a later check rewriting the record changes nothing for it.
// The downloaded file is never run here; the launcher checks it again before it runs it.
//
// Threads: the download's outcome and its callback run on the HTTP client module's worker thread.
// One mutex guards both callbacks; they are set, cleared and invoked under it, so clearing one waits
// until a running call of it has returned (a callback must not set or clear callbacks itself).
// The downloader must be owned by a std::shared_ptr: a download whose downloader has gone is dropped.
// Lines go to the logger "UpdateFileDownloader" (those of IUpdateChecker to "UpdateChecker").

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "userlib/update/AnalyticsReporterFactory.h"
#include "userlib/update/IUpdateChecker.h"

class RestResponse;
namespace UpdateSignature {
class Digest;
}

class UpdateFileDownloader : public IUpdateChecker, public std::enable_shared_from_this<UpdateFileDownloader> {
 public:
  // The longest installer accepted.
  static constexpr std::uint64_t maxInstallerBytes = std::uint64_t(1) << 30;
  static constexpr const char* kNotGenuineText = "The update file is not the published installer.";

  using DownloadedCallback = std::function<void(const UpdateInfo& info)>;
  using DownloadFailedCallback = std::function<void(const std::string& errorText)>;

  // The running version from createVersionChecker(), analytics through a GAReporterImpl.
  UpdateFileDownloader();
  UpdateFileDownloader(std::shared_ptr<IVersionChecker> versionChecker, AnalyticsReporterFactory reporters);
  ~UpdateFileDownloader() override;

  // The registered IJsonConfig and IHttpClientAdapter; the layout on the registered
  // AppPathConfigurator's base folder. Each throws the ServiceContainer's std::out_of_range when
  // nothing is registered.
  IJsonConfig& getConfig() override;
  IHttpClientAdapter& getHttpClient() override;
  std::shared_ptr<AppEnvironment> getAppEnvironment() override;

  // "fail", "latest" or "updateavailable", as above.
  virtual std::string checkForUpdate(std::int32_t eventCode);
  // Sends the install event of `eventCode` with `text` as its label, through the reporter made for the
  // configuration's analytics address on first use.
  virtual void reportDownloadEvent(std::int32_t eventCode, const std::string& text);
  // Starts the download of the current record's installer; false, starting nothing, while another
  // download runs.
  virtual bool downloadUpdate();
  // True when the "Updates" folder is a folder afterwards, made with its missing parents if need be.
  virtual bool ensureUpdatesFolder();

  void setDownloadedCallback(DownloadedCallback callback);
  void setDownloadFailedCallback(DownloadFailedCallback callback);
  void clearDownloadedCallback();
  void clearDownloadFailedCallback();

 protected:
  // Hand the outcome to the callback set, under the callback lock.
  void downloaded(const UpdateInfo& info);
  void downloadFailed(const std::string& text);

 private:
  // True when no download was running; the caller then starts one with sendDownload, and ends the
  // claim itself when that throws (a module or the configuration missing: nothing was sent).
  bool claimDownload() { return !downloading_.exchange(true); }
  // The temporary file of one download and what went wrong with it.
  struct Download;
  void sendDownload(const UpdateInfo& info);
  // Opens the temporary file of "Updates"/fileName, the folder made first; false (with the error line
  // and the failure noted in `download`) when either fails.
  bool beginFile(Download& download, const std::string& fileName);
  // Writes one piece of the body; false (noted in `download`) when the write fails.
  bool writePiece(Download& download, const char* data, std::size_t size);
  // Whether the bytes of `digest` are the record's installer, as above (logs why not).
  bool isGenuine(const UpdateInfo& info, UpdateSignature::Digest& digest);
  // Whether the installer of `info` in "Updates" is genuine; deletes it when it is not.
  bool keptInstallerIsGenuine(const UpdateInfo& info);
  void onDownloadResponse(const UpdateInfo& info, const std::shared_ptr<Download>& download,
                          std::shared_ptr<RestResponse> response);

  std::mutex callbackMutex_;  // guards both callbacks and is held while they run
  DownloadedCallback downloadedCallback_;
  DownloadFailedCallback downloadFailedCallback_;
  std::mutex reporterMutex_;  // guards analyticsReporter_
  AnalyticsReporterFactory makeReporter_;
  std::shared_ptr<IGAReporter> analyticsReporter_;
  std::atomic<bool> downloading_{false};
  std::shared_ptr<logger::logger> log_;
};
