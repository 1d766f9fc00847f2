#include "platform/TestHooks.h"

namespace platform {

// Weak: the test hooks' object, where a program links it, puts its own answer in place of this one.
__attribute__((weak)) bool buildHasTestHooks() { return false; }

}  // namespace platform
