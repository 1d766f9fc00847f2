#pragma once
// The length check of channel target host names (a server's "hostname: " line, the load balancer's
// answer).
//
// net_check_host_name_length(host, callbacks) → 1 for a name of at most NET_HOST_NAME_MAX characters
// (also an empty or missing one); 0 for a longer one, which is reported through the event reporter of
// callbacks (when there is one) as catalog code 60148 ("%msg%") with the named argument "msg='%s'" and
// the text "The channel target host name [<name>] cannot be longer than 128\n", cut to 255 characters.
//
// Safe on any thread; the reporter runs on the caller's thread.

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

constexpr int32_t NET_HOST_NAME_MAX = 128;
constexpr int32_t NET_HOST_NAME_TOO_LONG_CODE = 60148;

int32_t net_check_host_name_length(const char* host, const tecl_callbacks* callbacks);
