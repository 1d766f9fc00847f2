#pragma once
// FileEvent: one raw change of a watched upload folder, its full path and a code. As the folder change
// monitor reports it, the code is the change action: 1 added, 2 removed, 3 modified, 4 old name of a
// rename, 5 new name of a rename, 0 none (a record that carries no action: changes of an interval may
// be missing, and the files changed in it follow as code 1). After the readiness checks' mapping it is
// the event kind: 0 added or changed, 1 removed.

#include <cstdint>
#include <vector>

#include "common/FilePath.h"

struct FileEvent {
  fileops::FilePath path;
  std::uint32_t code = 0;
};

// The list that one broadcast carries.
using FileEventList = std::vector<FileEvent>;
