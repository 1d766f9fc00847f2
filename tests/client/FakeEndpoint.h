#pragma once
// A websocket endpoint of the client tests: records every queued text per connection handle and
// refuses the handles it was told are gone, as the library refuses a closed connection.

#include "modules/ITextMessageEndpoint.h"
#include "tests/support/RecordingTextEndpoint.h"

class FakeEndpoint : public RecordingTextEndpoint<ITextMessageEndpoint> {};
