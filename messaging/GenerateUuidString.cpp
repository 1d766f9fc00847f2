#include "messaging/GenerateUuidString.h"

#include "modules/RandomUuid.h"

std::string generateUuidString() { return modules::randomUuid(); }
