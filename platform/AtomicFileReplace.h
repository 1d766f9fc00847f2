#pragma once
// Replaces a file's whole content so that readers see either the old or the new file, never a
// partial one, also when the writing process is killed: the text goes into a temporary file in the
// same folder, which is flushed to disk and then renamed over the target.

#include <string>

#include <sys/types.h>

namespace platform {

// 0 on success, else the errno of the failing step (the temporary file is removed again).
// An existing target keeps its permission bits; a new one gets the usual 0666 less the umask.
int replaceFileAtomically(const std::string& utf8Path, const std::string& text);
// The same, and the new file has exactly `mode` (0600: a file only its owner reads) from its creation on.
int replaceFileAtomically(const std::string& utf8Path, const std::string& text, mode_t mode);

}  // namespace platform
