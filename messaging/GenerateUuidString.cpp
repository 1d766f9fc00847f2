/*
 * Forwards to modules::randomUuid, sparing callers of generateUuidString the modules header.
 */
#include "messaging/GenerateUuidString.h"

#include "modules/base/RandomUuid.h"

std::string generateUuidString() { return modules::randomUuid(); }
