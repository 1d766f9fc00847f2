/*
 * Translates the folder monitor's change codes into the two event kinds passed to the inherited
 * filterEvents, and calls a file complete when nobody else holds it open.
 */
#include "autodelivery/WinAppFileEventGenerator.h"

#include "platform/HeldOpen.h"

// Called here, not left to the base destructor, because by then this class's isFileComplete could
// no longer be reached.
WinAppFileEventGenerator::~WinAppFileEventGenerator() { release(); }

void WinAppFileEventGenerator::handlePendingEvents(const FileEventList& events) {
  logger::get_logger("AppFileEventGenerator")->trace("handling pending events");
  FileEventList mapped;
  mapped.reserve(events.size());
  for (const FileEvent& event : events) {
    switch (event.code) {
      case 1:
      case 3:
      case 5:
        mapped.push_back(FileEvent{event.path, 0});
        break;
      case 2:
      case 4:
        mapped.push_back(FileEvent{event.path, 1});
        break;
      default:
        break;
    }
  }
  filterEvents(mapped);
}

bool WinAppFileEventGenerator::isFileComplete(const fileops::FilePath& path) {
  return !platform::isHeldOpenByOthers(path.getUtf8String());
}
