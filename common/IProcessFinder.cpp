/*
 * Gives every finder a logger of the same name and hides the concrete finder behind a factory.
 */
#include "common/IProcessFinder.h"

#include "common/WinProcessFinder.h"
#include "logging/Logger.h"

IProcessFinder::IProcessFinder() : log_(logger::get_logger("IProcessFinder")) {}
IProcessFinder::~IProcessFinder() = default;

std::shared_ptr<IProcessFinder> makeWinProcessFinder() { return std::make_shared<WinProcessFinder>(); }
