#pragma once
// What a child process does between fork and exec before it becomes another program. Only
// async-signal-safe calls: the parent may have other threads.

namespace platform {

// Closes the descriptors from `first` to `last` (close_range, else one by one up to the limit).
void closeDescriptors(unsigned first, unsigned last);
// Every signal back to its default action and none blocked, so the program starts as from a shell
// (the parent ignores SIGPIPE, for one).
void resetSignals();

}  // namespace platform
