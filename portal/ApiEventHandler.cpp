#include "portal/ApiEventHandler.h"

#include "modules/base/ServiceContainer.h"
#include "portal/IApiTransferAdapter.h"

ApiEventHandler::ApiEventHandler() : logger_(logger::get_logger("ApiTransferAdapter")) {}

ApiEventHandler::~ApiEventHandler() = default;

void ApiEventHandler::handleApiGuiEvent(const MessagingService::SessionMessage&) {}

void ApiEventHandler::sendResponse(const MessagingService::SessionMessage& message) {
  ServiceContainer::resolve<IApiTransferAdapter>()->sendResponse(message);
}
