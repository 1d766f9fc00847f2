#pragma once
// What a watched folder may deliver: a regular file or a folder. Anything else (a FIFO, a socket, a device) has no bytes of a file to send, and reading it can
// block or never end, so it is left out of every batch with one line; the rest of the batch goes on.
// A missing path is not judged here: the readiness checks drop it on their own.

#include "common/FilePath.h"

enum class EntryKind { missing, file, folder, link, other };

// The entry's own kind (lstat: a link is a link, wherever it leads).
EntryKind entryKind(const fileops::FilePath& path);
