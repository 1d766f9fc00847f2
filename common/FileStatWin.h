#pragma once
// The file status that callers create: access tests and folder sizes from the system's folder searches.

#include "common/FileStat.h"

namespace fileops {

class FileStatWin : public FileStat {
 public:
  explicit FileStatWin(const FilePath& path) : FileStat(path) {}

  // Creates and removes a probe folder with a random name inside this path (creating the path itself and
  // its missing parents when they are not there).
  bool hasWriteAccess() override;
  // False only when a search of this folder is refused with "access denied".
  bool hasReadAccess() override;
  // The bytes of every file below `folder`, each folder counted once; links are neither counted nor
  // followed.
  std::int64_t calculateFolderSize(const FilePath& folder) override;
};

}  // namespace fileops
