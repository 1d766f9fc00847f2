#pragma once
// The parts of an HTTP/1.1 response the SDK's HTTPS client reads from a server or a proxy: the end of
// the head, the status line and header lines, the Content-Length value, and a chunked body. Plain
// functions over bytes already received, so that they can be tested and fuzzed without a connection.
//
// Lines end at LF, CR LF or a lone CR (rest::readLine). Errors are exceptions with the texts below;
// nothing here blocks or allocates without bound beyond the input's own size.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/HttpHelper.h"

namespace Plx {

// The offset just past the head's end (CR LF CR LF, or failing that LF LF), or std::string::npos.
std::size_t httpHeadEnd(const std::string& bytes);

// Fills status, message and headers of response from the head (status line, then header lines up to
// an empty line or the end). The version must begin with "HTTP/1", else HttpException "Invalid
// response Http Version: " + the version word; a status that is not a decimal number up to 65535
// gives HttpException "Invalid response Http Status: " + the line. The message is the rest of the
// status line after the number, its leading blank included. Header lines without ':' are ignored;
// names and values are trimmed, names lower-cased, the last of a repeated name kept.
void parseHttpHead(const std::string& head, HttpResponse& response);

// True when the response's "transfer-encoding" is "chunked" in any letter case.
bool isChunkedResponse(const HttpResponse& response);

// The Content-Length value: leading white space skipped, then decimal digits (what follows them is
// ignored). No digit: std::invalid_argument "invalid stoull argument"; beyond 64 bits:
// std::out_of_range "stoull argument out of range".
uint64_t parseContentLength(const std::string& value);

// Decodes a chunked body as its bytes arrive. feed is given the whole raw body received so far each
// time (it keeps its place) and returns true once the body is complete: the chunk of size 0 has been
// read (a trailer is ignored), or, with atEnd, the data stopped right after a chunk. Before that it
// returns false and wants more bytes, unless atEnd. Errors:
// - a size line without a hexadecimal number (also no bytes at all at the end): std::invalid_argument
//   "invalid stoul argument"; more than 64 bits: std::out_of_range "stoul argument out of range";
// - chunk data not followed by an empty line, or the data ending inside a chunk:
//   HttpException "Http Response length error.".
class ChunkedBodyDecoder {
 public:
  bool feed(const std::string& raw, bool atEnd);
  const std::string& body() const { return body_; }

 private:
  enum class Step { sizeLine, data, dataEnd, done };
  Step step_ = Step::sizeLine;
  std::size_t position_ = 0;  // first raw byte not yet decoded
  uint64_t remaining_ = 0;    // bytes of the current chunk still to copy
  std::string body_;
};

}  // namespace Plx
