#pragma once
// The configuration store's own rule of secret members, for the places that keep only the stored
// tokens hidden (the warnings of a JsonValueHelper without a rule of its own). Every text that goes into
// a log line is masked by config::maskForLogLine (config/LogLineMask.h) with config::isSecretName.

#include <string>

namespace config {

// True for the members whose values are the stored tokens: "tokens" (every stored token) and "token".
bool isSecretKey(const std::string& key);

}  // namespace config
