/*
 * Keeps headers in a sorted map whose keys pass through lower on every store and lookup. Parsing
 * fills the map from a stream, and writing checks all entries before sending them. Nothing here
 * locks, so threads sharing a map must coordinate their access.
 */
#include "http/HttpHeaders.h"

#include <stdexcept>

#include "http/LineReader.h"
#include "http/Trim.h"

namespace rest {

const char* const http_headers::blockTooLongText = "response header block too long";

std::string http_headers::lower(std::string text) {
  // Only A to Z change, whatever the locale; other bytes stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string http_headers::upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void http_headers::set(const std::string& name, const std::string& value) { entries_[lower(name)] = value; }

std::string http_headers::get(const std::string& name) const {
  const auto found = entries_.find(lower(name));
  return found == entries_.end() ? std::string() : found->second;
}

bool http_headers::contains(const std::string& name) const { return entries_.count(lower(name)) != 0; }

// The reference stays valid while other headers are added, as std::map does not move its entries.
std::string& http_headers::entry(const std::string& name) { return entries_[lower(name)]; }

void http_headers::forEach(const std::function<void(const std::string&, const std::string&)>& function) const {
  for (const auto& [name, value] : entries_) function(name, value);
}

void http_headers::setExpectContinue(bool on) {
  if (!on) return;
  set("expect", "100-Continue");
  // The mark is separate from the entry: storing "expect" through set does not make
  // expectsContinue true.
  expectContinue_ = 1;
}

bool http_headers::parse(std::istream& in) {
  if (in.eof()) return false;
  std::string line;
  std::size_t blockSize = 0;
  for (;;) {
    readLine(in, line);
    // readLine marks the end only when it found no line at all: the empty line never came.
    if (!in.good()) return false;
    // A peer that sends header lines without end must not fill the memory.
    blockSize += line.size() + 2;
    // The 2 added per line stands for its line break, so "a: b" counts as 6 bytes and even very
    // short lines use up the limit.
    if (blockSize > maxBlockSize) throw std::runtime_error(blockTooLongText);
    trim(line);
    if (line.empty()) return true;
    // Splits at the first colon, so "X-A: b:c" stores "b:c" under "x-a". "X-A:" stores an empty
    // value, replacing an earlier one.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      const std::size_t start = line.find_first_not_of(" \t\n\v\f\r", colon + 1);
      entries_[lower(trim(name))] = start == std::string::npos ? std::string() : line.substr(start);
    }
  }
}

void http_headers::checkNoLineBreak(const std::string& text, const std::string& what) {
  if (text.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("line break in " + what);
}

void http_headers::writeTo(std::ostream& out) const {
  // A separate pass, because a throw during writing would leave half a header block on the stream.
  for (const auto& [name, value] : entries_) {
    checkNoLineBreak(name, "a header name");
    checkNoLineBreak(value, "the value of header " + name);
  }
  for (const auto& [name, value] : entries_) out << name << ": " << value << "\r\n";
  out << "\r\n";
  out.flush();
}

}  // namespace rest
