/*
 * Turns the user interface's calls into calls on the modules. The program's own folder becomes the
 * base folder, and each handler operation is forwarded to the module the container holds at that
 * moment. No handler is kept here, so handlers are set after initialize has filled the container
 * and removed before finalize.
 */
#include "userlib/app/ProcessControllerClientWin.h"

#include "common/WinAppPathResolver.h"
#include "logging/Logger.h"
#include "modules/WSAgentInterface.h"
#include "modules/base/ServiceContainer.h"
#include "platform/Utf16Codec.h"
#include "portal/IApiTransferAdapter.h"

ProcessControllerClientWin::ProcessControllerClientWin(const std::u16string& name)
    : ProcessControllerClient(platform::utf16ToUtf8(name)) {}

void ProcessControllerClientWin::initCurrentAppBasePath() {
  // Runs before initialize, because createModules builds the path module and others on this
  // folder.
  const fileops::FilePath folder = WinAppPathResolver().getExecutableFolder();
  if (log()->is_enabled(logger::info)) log()->info("Detected executable path: ", folder.getUtf8String());
  setCurrentAppBasePath(folder);
}

void ProcessControllerClientWin::setSessionEventHandler(ISessionEventHandler* handler) {
  // Null does not clear the slot; that takes removeSessionEventHandler.
  if (handler != nullptr) ServiceContainer::resolve<WSAgentInterface>()->setSessionEventHandler(handler);
}

void ProcessControllerClientWin::setSystemStatusEventHandler(ISystemStatusEventHandler* handler) {
  if (handler != nullptr) ServiceContainer::resolve<WSAgentInterface>()->setSystemStatusEventHandler(handler);
}

void ProcessControllerClientWin::setApiEventHandler(ApiEventHandler* handler) {
  // Looked up by interface, so this works with either adapter createModules may have chosen.
  if (handler != nullptr) ServiceContainer::resolve<IApiTransferAdapter>()->setApiEventHandler(handler);
}

void ProcessControllerClientWin::removeSessionEventHandler() {
  ServiceContainer::resolve<WSAgentInterface>()->removeSessionEventHandler();
}

void ProcessControllerClientWin::removeSystemStatusEventHandler() {
  ServiceContainer::resolve<WSAgentInterface>()->removeSystemStatusEventHandler();
}

void ProcessControllerClientWin::removeApiEventHandler() {
  ServiceContainer::resolve<IApiTransferAdapter>()->removeApiEventHandler();
}
