#pragma once
// ICSharpTransferEventHandler: transfer and progress events in the shape the desktop user interface
// takes them. The user interface implements it (its callback-capable variant, userlib_exports.cpp) and
// calls it itself through the exports; no library code registers, stores or calls one.

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/IEventHandler.h"

class ICSharpTransferEventHandler : public IProgressEventHandler {
 public:
  virtual void handleTransferEventForCSharp(const AppTransferEvent& event) = 0;
  virtual void handleTransferProgressEventForCSharp(const AppTransferProgressEvent& event) = 0;
};
