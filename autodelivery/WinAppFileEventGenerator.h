#pragma once
// WinAppFileEventGenerator: the readiness checks with the two steps that depend on the folder change
// monitor and the system. The monitor's change codes become event kinds (1 added, 3 modified and 5 new
// name: 0; 2 removed and 4 old name: 1; any other code drops the event), and the open test asks
// whether any other descriptor holds the file (platform::isHeldOpenByOthers). See
// AppFileEventGenerator.h for the checks themselves.

#include "autodelivery/AppFileEventGenerator.h"

class WinAppFileEventGenerator : public AppFileEventGenerator {
 public:
  using AppFileEventGenerator::AppFileEventGenerator;
  // Releases the scheduled checks before this object goes.
  ~WinAppFileEventGenerator() override;

  void handlePendingEvents(const FileEventList& events) override;
  bool isFileComplete(const fileops::FilePath& path) override;
};
