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

// The form of a text for a log line, for a text of any origin (a peer's reply, a document, a frame):
// a text that is one whole JSON document (strict syntax, no comment, no NUL byte) is masked as
// maskSecretValuesDeep does, so it stays the same JSON with its secret values "******" (a member
// name is secret also when one of its words is: "password:" or "x token" is).
//
// Any other text is masked on the text itself, since its structure cannot be trusted (one quote or
// backslash lost or added turns names into values and values into names). After every word that is
// a secret name (letters, digits and "_.-", as `isSecret` decides; a word behind a backslash also
// without its first letter, the letter of an escape), its separators (quotes, backslashes, blanks,
// escaped blanks, ':', '=' and comments that end and hold no quote, bracket or delimiter) are kept,
// but for the comments' bodies, which become "******" (a value whose comment before it lost a byte
// of its closer stands inside one), and whatever follows up to the end of its value becomes "******", quoted or not. The value ends,
// once it holds a letter, digit, quote or bracket and outside of quotes and brackets, at a ',', ';'
// or '&' that a member name follows (unless a ':' stood in the value: a member of an object that lost
// its opening bracket), or at an unmatched closing bracket that the text's end, a member name or
// such a delimiter follows; else at the text's end. A quote skipped after a quoted name's closing one
// opens a string; brackets count also inside quotes; a backslash escapes the next byte. A value that
// holds a secret name makes that name's value secret too. In a text whose brackets do not pair up
// (in number or kind), or that carries a JSON text in a string (an escaped quote), the first secret
// name hides the whole rest of the text. A text that this
// cannot place (a "\u" escape, which may spell a name in letters the scan does not see) is shown by
// its length only: "(<N> bytes not shown)". The result is one line: control characters are \u00XX
// escapes.
std::string maskForLogLine(const std::string& text, const std::function<bool(const std::string&)>& isSecret);

// Whether `name` is secret by `isSecret`, or one of its words (runs of letters, digits and "_.-") is:
// the rule by which maskForLogLine reads member names.
bool holdsSecretName(const std::string& name, const std::function<bool(const std::string&)>& isSecret);

}  // namespace config
