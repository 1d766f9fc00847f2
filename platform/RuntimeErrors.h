#pragma once
// The exception texts of the Windows C++ runtime that the system's messages and tests rely on.
// Every caller throws through these helpers, so the type and the text are the same everywhere.

#include <cstdint>
#include <string>

namespace platform {

// std::out_of_range "invalid map<K, T> key": a missing key of a map lookup.
[[noreturn]] void throwInvalidMapKey();

// std::invalid_argument "invalid stoi argument" / std::out_of_range "stoi argument out of range".
int stoi(const std::string& text, std::size_t* consumed = nullptr, int base = 10);
long long stoll(const std::string& text, std::size_t* consumed = nullptr, int base = 10);
unsigned long stoul(const std::string& text, std::size_t* consumed = nullptr, int base = 10);
unsigned long long stoull(const std::string& text, std::size_t* consumed = nullptr, int base = 10);
double stod(const std::string& text, std::size_t* consumed = nullptr);

// std::out_of_range "invalid string position": a position past the end of a text.
[[noreturn]] void throwInvalidStringPosition();

}  // namespace platform
