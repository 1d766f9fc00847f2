#pragma once
// Where a path really leads, for checks that must hold for the place and not for the text naming it:
// every symbolic link on the way is followed (also one whose target does not exist yet, and the
// kernel's own links such as /proc/self/root), "." is dropped and ".." goes up from where the links
// led, not from the text. What does not exist yet is kept as named below the deepest existing
// ancestor, so a folder still to be created resolves too.
//
// resolvePath fails (false) only for a text that is not absolute or a chain of more than 40 links (a
// loop); a component that cannot be inspected (no access) is kept as it is named.
//
// isSameOrBelow compares two resolved paths by whole components, and, for a place reached another way
// (a bind mount), by the identity (device and inode) of each existing ancestor.

#include <string>

namespace platform {

bool resolvePath(const std::string& path, std::string& resolved);

// Whether `path` is the folder `folder` or lies below it, both already resolved.
bool isSameOrBelow(const std::string& path, const std::string& folder);

}  // namespace platform
