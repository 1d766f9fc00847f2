#pragma once
// Masks the secrets of REST calls before they reach a log line: the password of a URL's user part,
// the values of secret parameters and of secret JSON members, each written as "******".

#include <string>

#include <json/value.h>

namespace rest {

constexpr const char* secretMask = "******";

// Names of secrets: the one rule, config::isSecretName (config/SecretProperties.h).
bool isSecretName(const std::string& name);

// "scheme://user:******@host..." for a URL (or proxy address) with a password in its user part.
std::string maskUrlCredentials(const std::string& url);

// The URL with its credentials and the values of its secret parameters masked (config::maskUrl: the
// query, the fragment, a path's ";name=value", names percent-encoded or with brackets).
std::string maskUrl(const std::string& url);

// A body (of a request or a response, the page's content, a command) for a log line: config::
// maskForLogLine with isSecretName. A strict JSON document is shown from its parsed form with every
// secret masked, also inside JSON texts carried as strings, its URLs masked; a body meant as JSON that
// does not parse so is shown by its length and member names only; a plain text as URLs are masked.
std::string maskBody(const std::string& body);
// The same for a value already parsed (a request's body as it is sent).
std::string maskValue(const Json::Value& value);

}  // namespace rest
