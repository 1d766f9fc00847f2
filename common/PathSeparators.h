#pragma once
#include <string>

namespace fileops {

// Every "/" of a UTF-8 path text turned into "\".
std::string toBackslashes(std::string text);
// Every "\" of a UTF-8 path text turned into "/".
std::string toForwardSlashes(std::string text);

}  // namespace fileops
