#pragma once
// ApiTransferAdapterSecure: the API transfer adapter with the checks that keep the web page to the
// user's own files and folders (the default; ApiTransferAdapter gives the rest). Before a transfer
// request goes on:
//
// - The direction is the one the transfer client will take: the engine mode "SEND" is an upload and
//   gets the file check, any other mode a download and gets the folder check. A request whose context
//   says otherwise ("upload" without "SEND", "download" with it) is refused: the warning event
//   "PropertyException-INVALID_TRANSFER_DIRECTION" ("Transfer direction does not match the request
//   context", the engine mode property), then the transfer-failure event.
// - Upload: the files ("...engine.files") must be among the originator's recent choices in the file
//   dialog (FileInjectionDetector). All chosen: created at once, no acknowledgement. Some not: an
//   acknowledgement, the user interface asked with user command 2 (the paths, the transfer document),
//   the warning event "PropertyException-INJECTED_FILE_ENTRIES_FOUND"; the transfer follows the
//   user's "yes". A request whose content is no JSON object or names no file is refused with that
//   warning and the failure event, without asking.
// - Download: the destination ("...engine.destination_dir") must be exactly one non-empty line:
//   missing or empty gives "PropertyException-NO_DESTINATION_DIRECTORY", a line feed or carriage
//   return anywhere, or a folder that is not absolute, "PropertyException-RELATIVE_DESTINATION_
//   DIRECTORY_FOUND"; each is followed by the failure event and ends the request. A folder no entry of
//   the download-folder whitelist covers: acknowledgement, user command 3, the warning event
//   "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND"; after "yes" the folder joins the whitelist.
// - The user's answer (onInjectionDecision, "dialogresult" "yes") creates the transfer from the
//   document the warning carried; any other answer ends the request with the failure event.
// - "filemetadata": files not chosen, or content whose paths cannot be read, are answered (after the
//   acknowledgement) with status "fail", "File injection detected", context "filemetadataresult".
// - "getfilesize": a path the originator did not choose gets "path" and "name" only: it is neither
//   looked at nor walked.
// - "filesdeletedevent" takes the named files out of the originator's choices.
// - The user interface's answer to the page's "fileselect" or "folderselect" (sendDialogAnswer), a
//   "response" with "resultCode" "ok", records its paths before it is sent: the "path" members of the
//   file answer's "filelist" join the originator's choices, those of the folder answer's "folderlist"
//   are approved. The page may send its transfer of them the moment it has the answer, and the choice
//   the user interface publishes afterwards reaches the detectors on the notifier's thread, which
//   other work may hold for a while; recording the same paths again changes nothing.
//
// Threads: the checks run on the sessions' delivery workers, onInjectionDecision on the event
// notifier's thread, the metadata and file-size checks on the adapter's pool; the detectors lock
// themselves.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "portal/ApiTransferAdapter.h"

class FileInjectionDetector;
class FolderInjectionDetector;

class ApiTransferAdapterSecure : public ApiTransferAdapter {
 public:
  ApiTransferAdapterSecure();
  ~ApiTransferAdapterSecure() override;

  void handleMetadataRequest(const SessionMessage& request) override;
  void onTransferRequest(const SessionMessage& request) override;
  virtual void validateUploadRequest(const SessionMessage& request);
  virtual void validateDownloadRequest(const SessionMessage& request);
  // The user interface's answer to an injection warning.
  virtual void onInjectionDecision(UserCommandMessage& answer);
  virtual void onFilesDeleted(const SessionMessage& request);
  // Records the choice the answer carries, then sends it.
  void sendDialogAnswer(const SessionMessage& answer) override;

  // Reads "file-injection-queue-size" (IJsonConfig), starts both detectors, then the plain start.
  void start() override;
  void stop() override;

 protected:
  std::vector<std::pair<std::string, Handler>> contextHandlers() override;
  SessionMessage fileSizeReply(const SessionMessage& request) override;

 private:
  // Asks the user interface about the paths (user command `type`) and sends the page the warning.
  void askUser(const SessionMessage& request, const std::vector<std::string>& paths, UserCommandType type);
  void refuseDestination(const SessionMessage& request, bool missing, const std::string& reason);
  // The paths of a dialog answer of the user's choice into the detector of its kind.
  void recordChoice(const SessionMessage& answer);

  std::shared_ptr<FileInjectionDetector> fileDetector_;
  std::shared_ptr<FolderInjectionDetector> folderDetector_;
};
