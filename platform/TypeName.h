#pragma once
#include <string>
#include <typeinfo>

namespace platform {

// The readable (demangled) name of a type, such as "fileops::FilePath"; the raw name when it cannot
// be demangled.
std::string demangledTypeName(const std::type_info& type);

}  // namespace platform
