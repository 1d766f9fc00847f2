#include "modules/SessionId.h"

#include "modules/RandomUuid.h"

SessionId SessionId::create() { return SessionId(modules::randomUuid()); }
