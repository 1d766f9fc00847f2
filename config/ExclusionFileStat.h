#pragma once
// ExclusionFileStat: whether a path's name is on the automatic exclusion list, the system files that
// watched-folder delivery never picks up and the transfer client leaves out (".ds_store", "thumbs.db",
// "desktop.ini", ... and the lower-cased names of the configuration's "automatic-exclusion-list").
//
// The list is read from the configuration (IJsonConfig::getAutomaticExclusionList, through the
// ServiceContainer) at every check. The name is the path's last component ("." after a trailing
// separator) with its ASCII letters lower-cased; it is excluded when the list holds exactly that text:
// no wildcards, no paths. Each check logs at trace "checking if <name> is in the exclusion list: 1|0".
// The container's std::out_of_range when no configuration is registered.
//
// emptyExceptForExcludedFiles tells whether a folder needs no first-time synchronisation: its direct
// entries (not recursive) are all files with excluded names. A sub-folder, even an empty one, or any
// other file makes it false. A folder that cannot be walked (missing, no access) counts as empty, with
// the error line " exception in emptyExceptForExcludedFiles <reason>" (it starts with a blank).
//
// Made and used on one thread.

#include <string>
#include <vector>

#include "common/FilePath.h"
#include "logging/Logger.h"

class ExclusionFileStat {
 public:
  explicit ExclusionFileStat(fileops::FilePath path);
  virtual ~ExclusionFileStat() = default;

  // Whether the object's own path has an excluded name.
  virtual bool isExcluded();
  // The same test for any path.
  bool isInExclusionList(const fileops::FilePath& path);
  // Whether the object's folder holds nothing but files with excluded names.
  bool emptyExceptForExcludedFiles();

 private:
  fileops::FilePath path_;
  std::vector<std::string> names_;
  LoggerPtr log_;
};
