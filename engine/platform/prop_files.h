#pragma once
// The files property ("com.tessarin.interactivetransfer.engine.files"): the names of a transfer in one
// text, as the Transfer SDK joins them: each name followed by the three characters backslash,
// backslash, 'n' (the last one too). This is the one reader of that text, for the engine's sessions
// and for the SDK alike.
//
// An entry ends at the first three-character separator after its first character, else at a
// two-character "\n" (backslash, 'n'), else at a line feed, else at the end of the text. Because the
// search starts after the first character, a separator that begins an entry belongs to its name: a
// UNC path "\\nas01\share\f.txt" comes back whole, and so does a folder "\new" or a name "a\nb". A
// separator at the start of an entry that the end of the text or another separator follows is an
// empty entry. Lists in the older forms (two-character separators, line feeds) still read, where no
// name holds one of them.
//
// Pure function, safe on any thread.

#include <cstdint>

// The text after the next entry of a files list, or null when nothing is left (a null or empty text).
// The entry's full length goes to *length; when out is not null it receives the entry, cut to at most
// *length - 1 bytes (as given on the call) and NUL-terminated. An empty entry has length 0.
const char* prop_next_files_entry(const char* text, char* out, int32_t* length);
