#pragma once
// Masks the secrets that URLs carry, for log lines: the password of a user part and the values of
// parameters with a secret name, wherever in a URL (or in a text holding URLs) they stand.

#include <functional>
#include <string>

namespace config {

// "scheme://user:******@host..." for a URL (or proxy address) with a password in its user part; any
// other text as it is.
std::string maskUrlCredentials(const std::string& url);

// The text with, for every "scheme://" in it, the password of its user part masked, and with the value
// of every "name=value" whose name is secret by `isSecret` (config::holdsSecretName: one of its words
// is enough) written "******". A name is what stands before the "=" back to the text's start or one of
// "?&;#/", a blank, a quote or "<>,"; it is read percent-decoded ("%74oken", "api%5Fkey") and with its
// brackets as word breaks ("auth[token]", "token[]"): so a query, a fragment ("#access_token=..."), a
// path's parameters (";token=...") and a form body are all covered. A value runs to the next "&",
// ";", "#", blank, quote or "<>" (a query value's "/" and "?" stay inside it).
std::string maskUrl(const std::string& text, const std::function<bool(const std::string&)>& isSecret);

}  // namespace config
