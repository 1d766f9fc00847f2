#pragma once
// What the download transfer configuration call needs of the watched-folder exclusion lists: the path
// of a subscription's exclusion-list file, which becomes the download's manifest path. The
// exclusion-list writer of watched-folder delivery implements it on the application's folders and is
// found in the ServiceContainer as IAutoDeliveryExclusionFileWriter.
#include <memory>

#include "common/FilePath.h"

class PLUserSubscription;

class IAutoDeliveryExclusionFileWriter {
 public:
  virtual ~IAutoDeliveryExclusionFileWriter() = default;
  // The path of the subscription's exclusion-list file, after moving a file of the older layout there
  // (or removing it when the new file exists already); the empty path when the subscription does not
  // validate. Never throws: failures end in the writer's own log line.
  virtual fileops::FilePath moveOldExclusionFiles(const std::shared_ptr<PLUserSubscription>& subscription) = 0;
};
