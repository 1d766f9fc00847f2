#pragma once
// Masks the secrets of REST calls before they reach a log line: the password of a URL's user part,
// the values of secret query parameters and of secret JSON members, each written as "******".

#include <string>

namespace rest {

constexpr const char* secretMask = "******";

// Names of secrets: the one rule, config::isSecretName (config/SecretProperties.h).
bool isSecretName(const std::string& name);

// "scheme://user:******@host..." for a URL (or proxy address) with a password in its user part.
std::string maskUrlCredentials(const std::string& url);

// The URL with its credentials and the values of its secret query parameters masked.
std::string maskUrl(const std::string& url);

// A response or request body (JSON or any text) for a log line: config::maskForLogLine with
// isSecretName (a JSON document keeps its shape with its secret values masked, also inside JSON texts
// carried as strings; other text is masked on the text itself, or shown by its length only).
std::string maskBody(const std::string& body);

}  // namespace rest
