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

}  // namespace config
