#pragma once
// The name of the user the process runs as (the stand-in for the Windows user name of the thread).

#include <optional>
#include <string>

namespace platform {

// The account name of the effective user id; empty when the account database has none (errno tells
// why, 0 for a user id without an entry).
std::optional<std::string> currentUserName();

}  // namespace platform
