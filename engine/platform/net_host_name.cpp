#include "engine/platform/net_host_name.h"

#include <cstdio>
#include <cstring>

int32_t net_check_host_name_length(const char* host, const tecl_callbacks* callbacks) {
  if (!host || std::strlen(host) <= static_cast<size_t>(NET_HOST_NAME_MAX)) return 1;
  if (callbacks && callbacks->event_reporter.function) {
    // The text is cut on purpose (a hostile name may be long): the runtime's snprintf, not
    // str_snprintf, which refuses cut texts.
    char text[256];
    std::snprintf(text, sizeof text, "The channel target host name [%s] cannot be longer than %d\n", host,
                  NET_HOST_NAME_MAX);
    callbacks->event_reporter.function(callbacks->event_reporter.user_data, NET_HOST_NAME_TOO_LONG_CODE, 0, "",
                                       "", "msg='%s'", text);
  }
  return 0;
}
