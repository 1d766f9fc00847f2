/*
 * Splits a raw HTTP/1 response into status, headers and body. httpHeadEnd tells where the head
 * stops, and parseHttpHead fills the response from it. The stored headers then tell how the body
 * is framed: isChunkedResponse tests for chunks and parseContentLength converts a length text.
 * ChunkedBodyDecoder keeps its place between calls, so a chunked body can be decoded while it is
 * still arriving.
 */
#include "sdk/HttpResponseParser.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "http/LineReader.h"

namespace Plx {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The chunk size at the start of line (leading white space skipped; an extension after it ignored).
uint64_t chunkSize(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  // A line without a leading hex digit is refused, so an empty line does not pass as size 0.
  if (i == line.size() || hexValue(line[i]) < 0) throw std::invalid_argument("invalid stoul argument");
  uint64_t size = 0;
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    // Above this bound the shift by four would push bits out of the top. For "1A;x" the size goes
    // 1, then 26, and the semicolon ends the loop.
    if (size > (UINT64_MAX >> 4)) throw std::out_of_range("stoul argument out of range");
    size = (size << 4) | static_cast<uint64_t>(hexValue(line[i]));
  }
  return size;
}

// The line that starts at position: its text and the offset past its end. False when the line's end
// has not arrived yet (a CR at the very end may still be followed by its LF); at the end of the data
// the rest is the last line.
bool takeLine(const std::string& raw, std::size_t position, bool atEnd, std::string& line, std::size_t& next) {
  const std::size_t end = raw.find_first_of("\r\n", position);
  if (end == std::string::npos || (raw[end] == '\r' && end + 1 == raw.size() && !atEnd)) {
    if (!atEnd) return false;
    line.assign(raw, position, std::string::npos);
    next = raw.size();
    return true;
  }
  line.assign(raw, position, end - position);
  // Accepts CR LF, a lone LF or a lone CR as the line end. For "1A\r\nxy" from 0, end is 2 and
  // next becomes 4.
  next = end + 1;
  if (raw[end] == '\r' && next < raw.size() && raw[next] == '\n') ++next;
  return true;
}

}  // namespace

// The result is the offset of the first body byte, or npos while the blank line has not arrived.
// "HTTP/1.1 200 OK\r\n\r\n" gives 15 + 4 = 19.
std::size_t httpHeadEnd(const std::string& bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end != std::string::npos) return end + 4;
  end = bytes.find("\n\n");
  return end == std::string::npos ? std::string::npos : end + 2;
}

void parseHttpHead(const std::string& head, HttpResponse& response) {
  std::istringstream in(head);
  std::string line;
  rest::readLine(in, line);
  const std::size_t versionEnd = line.find(' ');
  const std::string version = line.substr(0, versionEnd);
  if (version.compare(0, 6, "HTTP/1") != 0) throw HttpException("Invalid response Http Version: " + version);
  std::size_t i = versionEnd == std::string::npos ? line.size() : versionEnd;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t digits = i;
  uint32_t status = 0;
  // Stopping once status passes 65535 keeps it at 655359 or less, so a long run of digits cannot
  // overflow 32 bits.
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && status <= 65535; ++i)
    status = status * 10 + static_cast<uint32_t>(line[i] - '0');
  if (i == digits || status > 65535) throw HttpException("Invalid response Http Status: " + line);
  response.status = static_cast<uint16_t>(status);
  response.message = line.substr(i);

  while (rest::readLine(in, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped, not treated as an error. Splitting at the first colon
    // keeps later ones in the value, as in "Host: a:80".
    if (colon == std::string::npos) continue;
    response.parseHeaders(boost::algorithm::trim_copy(line.substr(0, colon)),
                          boost::algorithm::trim_copy(line.substr(colon + 1)));
  }
}

bool isChunkedResponse(const HttpResponse& response) {
  return boost::algorithm::iequals(response.getHeader("transfer-encoding"), "chunked");
}

// Reads the leading digits after white space and ignores what follows them; a sign is refused.
uint64_t parseContentLength(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && isBlank(value[i])) ++i;
  if (i == value.size() || !std::isdigit(static_cast<unsigned char>(value[i])))
    throw std::invalid_argument("invalid stoull argument");
  uint64_t length = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    const uint64_t digit = static_cast<uint64_t>(value[i] - '0');
    // Checks before multiplying that length * 10 + digit still fits. With length
    // 1844674407370955161 a digit 5 passes and a 6 throws.
    if (length > (UINT64_MAX - digit) / 10) throw std::out_of_range("stoull argument out of range");
    length = length * 10 + digit;
  }
  return length;
}

// raw must be the whole body received so far, growing at its end, because position_ is an offset
// into it that lasts across calls. False asks for more data, true means the body is complete.
// "3\r\nabc\r\n0\r\n" moves position_ to 3, 6, 8 and 11 and yields "abc".
bool ChunkedBodyDecoder::feed(const std::string& raw, bool atEnd) {
  std::string line;
  std::size_t next = 0;
  while (step_ != Step::done) {
    switch (step_) {
      case Step::sizeLine:
        // The data ended right after a chunk's line end.
        if (atEnd && position_ > 0 && position_ >= raw.size()) {
          step_ = Step::done;
          break;
        }
        // An empty body at the end of the data gets here with position_ 0; takeLine gives an empty
        // line and chunkSize throws.
        if (!takeLine(raw, position_, atEnd, line, next)) return false;
        remaining_ = chunkSize(line);
        position_ = next;
        step_ = remaining_ == 0 ? Step::done : Step::data;
        break;
      case Step::data: {
        const uint64_t available = raw.size() - position_;
        // Takes what has arrived, up to the chunk's size. With 5 bytes due and 3 present, 3 are
        // appended and the next call resumes with 2.
        const std::size_t take = static_cast<std::size_t>(available < remaining_ ? available : remaining_);
        body_.append(raw, position_, take);
        position_ += take;
        remaining_ -= take;
        if (remaining_ > 0) {
          if (atEnd) throw HttpException("Http Response length error.");
          return false;
        }
        step_ = Step::dataEnd;
        break;
      }
      case Step::dataEnd:
        if (!takeLine(raw, position_, atEnd, line, next)) return false;
        // Text other than white space before the line end means the chunk was longer than its
        // stated size.
        if (!boost::algorithm::trim_copy(line).empty()) throw HttpException("Http Response length error.");
        position_ = next;
        // Data that stops right after a chunk ends the body.
        step_ = atEnd && position_ >= raw.size() ? Step::done : Step::sizeLine;
        break;
      case Step::done:
        break;
    }
  }
  return true;
}

}  // namespace Plx
