#pragma once
// XmlHttpConfig: reads the elements of the update information file. The file is searched as plain
// text, never parsed as XML: an element is the text between the first "<name>" of the document and
// the next "</name>" after it (the rest of the document when that closing tag is missing), so
// elements carry no attributes, may stand in any order and at any depth, and character references
// stay as written. A missing element reads as the empty text. Stateless; nothing here throws but
// std::bad_alloc.

#include <cstdint>
#include <string>

class XmlHttpConfig {
 public:
  virtual ~XmlHttpConfig() = default;

  // The element's text exactly as it stands between its tags.
  std::string getValue(const std::string& document, const std::string& name) const;
  // The element's text as a base-10 number: optional white space, an optional sign, then at least
  // one digit; what follows the digits is ignored. -1 when there is no such number or it does not
  // fit into 32 bits.
  std::int32_t getIntValue(const std::string& document, const std::string& name) const;
  // The "version" and "minimum-version" elements of the document with all its white space removed
  // ("<version> 1. 2\n.3 </version>" gives "1.2.3").
  std::string getVersion(const std::string& document) const;
  std::string getMinimumVersion(const std::string& document) const;

  // The text without the characters the C library's isspace accepts in the "C" locale (blank, tab,
  // line feed, vertical tab, form feed, carriage return).
  static std::string removeWhitespace(const std::string& text);
};
