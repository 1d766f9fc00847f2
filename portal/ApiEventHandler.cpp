/*
 * Passes the user interface's answers to the registered transfer adapter and ignores page requests
 * unless a derived class overrides handleApiGuiEvent.
 */
#include "portal/ApiEventHandler.h"

#include "modules/base/ServiceContainer.h"
#include "portal/IApiTransferAdapter.h"

ApiEventHandler::ApiEventHandler() : log_(logger::get_logger("ApiTransferAdapter")) {}

void ApiEventHandler::handleApiGuiEvent(const MessagingService::SessionMessage& /*request*/) {}

void ApiEventHandler::sendResponse(const MessagingService::SessionMessage& response) {
  ServiceContainer::resolve<IApiTransferAdapter>()->sendDialogAnswer(response);
}
