#pragma once
// AutoDeliveryExclusionFileWriter: the exclusion lists of watched-folder downloads. After a completed
// download the transfer event handler stores the files it delivered, and the next download of that
// subscription hands the list's path to the transfer client, which leaves those files out
// (client::TransferControls reads it).
//
// The list of a subscription is "Exclusion" / (autoDeliveryId + ".json") under the application's data
// folder: one JSON array, each element a file entry of the download's manifest ("name", "type",
// "size", "status", "modifyTime", further keys carried along), in the styled writer's layout (three
// blanks per level, a line break at the end, no byte-order mark). Each write replaces the whole file
// (FileWriter): readers, a writer killed at any moment and a full disk find the old list or the new one
// whole, never a part; a write that fails leaves the old list and names its cause.
//
// Earlier layouts are moved into this one:
// - per user: "Exclusion" / emailAddress / transferDirection / (portalID + ".json"), moved lazily by
//   moveOldExclusionFiles on the subscription's first path request (copied, then the old file and its
//   emptied folders removed; the copy appears under the new name whole or not at all (FileStat::copyTo),
//   and a failed copy leaves the old file for the next request);
// - in the manifest folder: the lists lay directly in "Manifest" beside its "temp" folder; the launcher
//   renames "Manifest" to "Exclusion" once, and the working files of "temp" go to "Manifest/saved";
// - upload lists: folders named "UPLOAD" (exactly) anywhere below "Exclusion"; upload subscriptions
//   keep no list, so they are removed.
//
// Texts of the portal become path components only when they are safe ones: the auto-delivery id must
// pass portal::isValidAutoDeliveryId (else no path and no write), and the per-user layout is looked at
// only when the e-mail address, the direction and the portal id are each one plain component (not
// empty, no "/" or "\", not "." or "..", no NUL); otherwise an error line says so, nothing is copied or
// removed, and the new path is still returned.
//
// Every entry a list is written to or moved through ("Exclusion", "Manifest", "Manifest/temp", the
// per-user folders, the list files themselves) must be missing or a plain folder (file) of its own: a
// symbolic link, or anything else, is refused with an error line, and nothing is written, moved or
// removed through it (a refused "Exclusion" folder gives the empty path).
//
// No operation throws: each failure ends in a log line on the logger "AutoDeliveryExclusionFileWriter"
// (and the file classes' own). The writer keeps no list and no open file, and takes no lock: each call
// runs on its caller's thread.

#include <filesystem>
#include <memory>
#include <string>

#include <json/value.h>

#include "common/FilePath.h"
#include "config/IExclusionListMigration.h"
#include "portal/IAutoDeliveryExclusionFileWriter.h"
#include "logging/Logger.h"

class AppEnvironment;
class PLUserSubscription;

class AutoDeliveryExclusionFileWriter : public IExclusionListMigration, public IAutoDeliveryExclusionFileWriter {
 public:
  explicit AutoDeliveryExclusionFileWriter(std::shared_ptr<AppEnvironment> environment);
  ~AutoDeliveryExclusionFileWriter() override = default;

  // The path of the subscription's list, after moving a list of the per-user layout to it; the empty
  // path for a missing or invalid subscription (or an id that may not name a file).
  fileops::FilePath moveOldExclusionFiles(const std::shared_ptr<PLUserSubscription>& subscription) override;
  // Writes `list` as the subscription's list, creating the exclusion folder when missing; nothing for a
  // missing or invalid subscription.
  void writeExclusionList(const std::shared_ptr<PLUserSubscription>& subscription, const std::string& list);
  // The same with the styled text of `files` (the "files" array of the download's manifest).
  void writeExclusionList(const std::shared_ptr<PLUserSubscription>& subscription, const Json::Value& files);

  void separateManifestAndExclusionFolders() override;
  void removeUploadExclusionLists() override;

 private:
  // validate() and the id rule; `refusal` is the error line of a refused subscription.
  bool accepts(const std::shared_ptr<PLUserSubscription>& subscription, const char* refusal) const;
  // Moves Exclusion/email/direction/portalID.json to `newPath` and removes the emptied folders.
  void moveFromPerUserLayout(const PLUserSubscription& subscription, const fileops::FilePath& newPath);
  void removeWhenEmpty(fileops::FilePath folder);
  // True when nothing stands at `path`, or an entry of that kind itself (no link); else false, with an
  // error line.
  bool isOwnEntryOrMissing(const fileops::FilePath& path, std::filesystem::file_type kind) const;

  std::shared_ptr<AppEnvironment> environment_;
  LoggerPtr log_;
};
