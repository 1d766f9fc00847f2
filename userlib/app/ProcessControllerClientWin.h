#pragma once
// ProcessControllerClientWin: the user process's controller as the desktop user interface makes and
// drives it through the exported functions. It adds no state: its own operations find the module they
// need in the ServiceContainer at each call and never keep it, so they work between the controller's
// initialize and its finalize; before and after, the lookup's std::out_of_range "invalid map<K, T>
// key" passes to the caller and nothing changes.
//
//   initCurrentAppBasePath  the folder of the running program (WinAppPathResolver) becomes the base
//                           folder, with the info line "Detected executable path: <folder>"; the
//                           resolver's std::runtime_error passes to the caller, the folder unchanged
//   set...Handler           a null handler is ignored (no lookup, nothing reported); otherwise the
//                           handler replaces the one of WSAgentInterface (session, system status) or
//                           of IApiTransferAdapter (the page's dialog requests). The module keeps the
//                           address only: the user interface keeps the object alive until it has
//                           removed it, and removes it before finalize.
//   remove...Handler        clears that slot.

#include <string>

#include "userlib/app/ProcessControllerClient.h"

class ApiEventHandler;
class ISessionEventHandler;
class ISystemStatusEventHandler;

class ProcessControllerClientWin : public ProcessControllerClient {
 public:
  // The UTF-16 name, in UTF-8, names the controller's logger.
  explicit ProcessControllerClientWin(const std::u16string& name);

  void initCurrentAppBasePath();

  void setSessionEventHandler(ISessionEventHandler* handler);
  void setSystemStatusEventHandler(ISystemStatusEventHandler* handler);
  void setApiEventHandler(ApiEventHandler* handler);
  void removeSessionEventHandler();
  void removeSystemStatusEventHandler();
  void removeApiEventHandler();
};
