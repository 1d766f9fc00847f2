#pragma once
// Moving the watched-folder exclusion lists into their current layout, which the launcher does at a
// normal launch and when it commits an installation, each time only while none of the application's
// processes runs (so no process reads or writes a list while it moves). The exclusion-list writer of
// watched-folder delivery implements it; the launcher knows it only through this interface.
//
// Neither operation throws: every failure ends in the implementation's own log line.

class IExclusionListMigration {
 public:
  virtual ~IExclusionListMigration() = default;

  // Moves the lists of the manifest-folder layout (lists directly in "Manifest") into the exclusion
  // folder "Exclusion", once: nothing happens when "Exclusion" exists or there is no "Manifest".
  virtual void separateManifestAndExclusionFolders() = 0;
  // Removes every folder named "UPLOAD" below the exclusion folder, with its content: upload
  // subscriptions keep no lists.
  virtual void removeUploadExclusionLists() = 0;
};
