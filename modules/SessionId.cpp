/*
 * Makes new session ids by wrapping a freshly generated random UUID text.
 */
#include "modules/SessionId.h"

#include "modules/base/RandomUuid.h"

SessionId SessionId::create() { return SessionId(modules::randomUuid()); }
