/*
 * Looks the configuration up in the container on every call, so an object can be constructed
 * before one is registered.
 */
#include "modules/DebugModeService.h"

#include "config/IJsonConfig.h"
#include "logging/Logger.h"
#include "modules/ServiceContainer.h"

DebugModeService::DebugModeService() : log_(logger::get_logger("DebugModeService")) {}

bool DebugModeService::isDebugModeEnabled() { return ServiceContainer::resolve<IJsonConfig>()->getLogLevel() == "trace"; }
