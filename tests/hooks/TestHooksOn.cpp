// The test hooks switched on (platform/TestHooks.h), for the tests and the tests' variants of the
// programs only. The marker text lets a test tell a file that holds this object from one that does not.

#include "platform/TestHooks.h"

namespace {

__attribute__((used)) const char kTestHooksMarker[] = "tessarin-test-hooks-linked-in";

}  // namespace

namespace platform {

bool buildHasTestHooks() { return kTestHooksMarker[0] != '\0'; }

}  // namespace platform
