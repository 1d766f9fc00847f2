#pragma once
// Percent-encoding of a text that goes into one path segment or one query value of a URL: every byte
// outside the unreserved set (A-Z a-z 0-9 - . _ ~) becomes "%" and two upper-case hex digits, so that
// an id holding "/", "?", "&", "#", "%" or a blank cannot change which resource a call names. An empty
// text stays empty. A pure function, safe from any thread.
#include <string>

namespace rest {

std::string percentEncode(const std::string& text);

}  // namespace rest
