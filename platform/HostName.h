#pragma once
// The computer's fully qualified DNS name, the stand-in for the Windows computer name query.
//
// gethostname gives the name; getaddrinfo with AI_CANONNAME gives its canonical (fully qualified)
// form, and when that lookup fails the plain name stands. The result is cut to 127 characters (the
// designed 128-byte buffer with its terminator) and is empty when the system gives no name. Nothing
// is trimmed or lower-cased here.
//
// Tests replace the source process-wide with setHostNameSource; the replacement is read atomically,
// so it may change while other threads ask.

#include <cstddef>
#include <string>

namespace platform {

constexpr std::size_t kMaxHostNameLength = 127;

std::string fullyQualifiedHostName();

// Replaces the system query (null restores it). The replacement's result is cut the same way.
using HostNameSource = std::string (*)();
void setHostNameSource(HostNameSource source);

}  // namespace platform
