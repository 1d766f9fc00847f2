#pragma once
// Abbreviation look-up in a table of words, and the URL splitter of the server list.
//
// Pure functions, safe on any thread.

#include <cstdint>

// One word of a prefix table; a table ends with an entry whose text is empty or null, or whose minimum
// length is 0 or less.
struct str_prefix_entry {
  const char* text;
  int32_t min_length;
};

// The index of the first entry that begins with the whole word, the word being at least the entry's
// minimum length; -1 when none does. Case-sensitive. Minimum lengths equal to the texts' lengths make
// only exact words match.
int32_t str_lookup_prefix(const char* word, const str_prefix_entry* table);

// Schemes that url_parse knows, in table order: "http" (80), "cvwan" (49221), "cvtcp" (49221).
//
// Splits "scheme://[target@]relay[:port]" or "scheme://target[:port]": scheme (16 bytes, lower case),
// target host and relay host (128 bytes each, lower case; relay empty without '@') and the port (the
// scheme's default when absent). Any output may be null. Returns 0; -1 for a URL of 384 characters or
// more, a scheme part over 15 characters or without ':', a CR or LF, a port outside 1..65535 or a host
// part that is too long; -2 for a URL without "//" or with an unknown scheme.
int32_t url_parse(const char* url, char* scheme, char* target_host, char* relay_host, int32_t* port);
