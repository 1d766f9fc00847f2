#pragma once
// Masks secrets in JSON text before it reaches a log line.

#include <functional>
#include <string>

namespace config {

// True for the members whose values are secrets: "tokens" (every stored token) and "token".
bool isSecretKey(const std::string& key);

// The text with every scalar value inside a secret member replaced by "******" (strings keep their
// quotes, member names stay). Works on any text, broken JSON and comments included: on JSON text it
// changes exactly the secret values; on broken text it masks the value after every secret member name
// wherever the name stands (after a missing comma, inside an array, after a stray bracket, at the top
// level without braces, inside a comment) and however the text ends (a string, word or comment cut
// off counts as a whole one). A token followed by ':' is a member name; a secret name hides the first
// value after it and every further value of its level up to the next comma. It may mask more than
// the secrets of broken text, never less. The result is one line: line breaks between tokens become
// blanks and the control characters of strings and words \u00XX escapes, so that no text of a peer
// can start a log line of its own (a JSON text stays the same JSON text).
std::string maskSecretValues(const std::string& jsonText);
// The same with another rule for the names of secret members.
std::string maskSecretValues(const std::string& jsonText, const std::function<bool(const std::string&)>& isSecret);

// The same, and also inside JSON texts carried as string values (a command whose payload is a
// document whose property is a JSON text, ...), to a depth of 16: a string that holds quotes once
// unescaped is masked with the same rule and, when that changed it, escaped again (the rest of the
// text keeps its bytes). A string cut off, also in the middle of an escape, is read up to the cut; one
// nested deeper than the limit is masked whole.
std::string maskSecretValuesDeep(const std::string& jsonText,
                                 const std::function<bool(const std::string&)>& isSecret);

}  // namespace config
