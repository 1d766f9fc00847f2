#pragma once
// Which texts a JSON store can write to its file and read back unchanged. jsoncpp's writers replace
// every byte sequence that is not well-formed UTF-8 with U+FFFD, and its styled writer (the layout of
// the configuration file) ends a member name at its first NUL byte. Either way the file would hold
// another text than the store, and a member stored under such a name could not be found again, or
// would take the place of another member. The stores refuse such texts with an error instead.

#include <string>

#include <json/value.h>

namespace platform {

// How the store's writer treats a NUL byte in a member name (in a string value it is always kept).
enum class NulInNames { kept, cut };

// "" when the writer keeps `text`; otherwise why not: "is not valid UTF-8" or "holds a NUL byte".
std::string unstorableReason(const std::string& text, bool isName, NulInNames nul);

// The first member name or string of `value` (depth first) that the writer would change, described for
// a log line, such as `member name "ab\xFF" under "tokens" is not valid UTF-8`; "" when there is none.
// String values are never quoted, they may be secrets.
std::string findUnstorableText(const Json::Value& value, NulInNames nul);

// text with every byte outside printable ASCII, and "\" and the double quote, written as \xNN.
std::string printableText(const std::string& text);

}  // namespace platform
