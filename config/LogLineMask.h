#pragma once
// The one path by which a text of a peer (a REST body, a portal answer, the page's content, a frame or
// command of the local link, a transfer document) reaches a log line.
//
// - A text that is one strict JSON document (an object or an array; no comment, no trailing comma, no
//   duplicate member, no NUL byte) is written again from its parsed form, on one line: the value of
//   every member whose name is secret (holdsSecretName) is replaced at any depth (a string, number or
//   boolean by "******", an object or array keeps its shape with every value so, null stays null);
//   every other string is masked as a text of its own: one that is meant as JSON (it starts with "{"
//   or "[", or holds a quote) by this same rule, to a depth of 16, and any other as URLs are
//   (maskUrl: user parts' passwords, secret parameters). Members come in the order of their names.
// - A text meant as JSON that does not parse so is never shown: it is written
//   "(<N> bytes not shown: not one JSON document; names: a, b)", with the member names it holds (a
//   word or quoted word of letters, digits and "_.-" after "{", "," or the text's start, before ":",
//   blanks between; at most 24, each at most 64 bytes), and without "; names..." when it holds none.
// - A plain text (no bracket, quote, backslash or NUL, and no word that names a secret other than a
//   parameter's name before its "=") is shown as URLs are masked, its control characters escaped.
//
// The result is one line: control characters are \u00XX escapes.

#include <functional>
#include <string>

#include <json/value.h>

namespace config {

std::string maskForLogLine(const std::string& text, const std::function<bool(const std::string&)>& isSecret);

// The same for a value already parsed (a member of a document, a store's root).
std::string maskValueForLogLine(const Json::Value& value, const std::function<bool(const std::string&)>& isSecret);

// Reads `text` as one strict JSON document (an object or an array, nothing before or after it, no
// comment, no NUL, at most 200 levels deep), as the log lines take it; false for anything else.
bool parseStrictDocument(const std::string& text, Json::Value& root);

// Whether `name` is secret by `isSecret`, or one of its words (runs of letters, digits and "_.-") is.
bool holdsSecretName(const std::string& name, const std::function<bool(const std::string&)>& isSecret);

}  // namespace config
