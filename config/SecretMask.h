#pragma once
// Masks secrets in JSON text before it reaches a log line.

#include <functional>
#include <string>

namespace config {

// True for the members whose values are secrets: "tokens" (every stored token) and "token".
bool isSecretKey(const std::string& key);

// The text with every scalar value inside a secret member replaced by "******" (strings keep their
// quotes, member names stay). Works on any text, broken JSON and comments included.
std::string maskSecretValues(const std::string& jsonText);
// The same with another rule for the names of secret members.
std::string maskSecretValues(const std::string& jsonText, const std::function<bool(const std::string&)>& isSecret);

// The same, and also inside JSON texts carried as string values (a command whose payload is a
// document whose property is a JSON text, ...), to a depth of 16: such a string is unescaped, masked
// with the same rule and, when that changed it, escaped again (the rest of the text keeps its bytes).
std::string maskSecretValuesDeep(const std::string& jsonText,
                                 const std::function<bool(const std::string&)>& isSecret);

}  // namespace config
