#pragma once
// The desktop user interface's receiver of one transfer's events and progress, in the shape of the
// records it reads (AppTransferEvent, AppTransferProgressEvent). No code of the library registers or
// calls one: the user interface implements it and calls it itself. Its ids (IProgressEventHandler)
// are the user interface's to read and write.

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/IEventHandler.h"

class ICSharpTransferEventHandler : public IProgressEventHandler {
 public:
  virtual void handleTransferEventForCSharp(const AppTransferEvent& event) = 0;
  virtual void handleTransferProgressEventForCSharp(const AppTransferProgressEvent& event) = 0;
};
