#pragma once
#include <string>

namespace rest {

// Removes blanks, tabs, line feeds, vertical tabs, form feeds and carriage returns from both ends, in place.
std::string& trim(std::string& text);

}  // namespace rest
