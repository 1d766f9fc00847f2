/*
 * Parses a response head from a stream and picks the extractor that knows where the body ends. The
 * stream constructor does all the parsing, so it either throws or leaves a complete head, with the
 * body still unread. body, read, writeTo and clone then pull the body through that one extractor;
 * where there is none, the body counts as empty. The response and its extractor both refer to the
 * stream, so the two must be switched together.
 */
#include "http/HttpResponse.h"

#include <sstream>
#include <stdexcept>

#include "http/BodyExtractor.h"
#include "http/ChunkedBodyExtractor.h"
#include "http/ClonedBodyExtractor.h"
#include "http/EndOfStreamExtractor.h"
#include "http/HttpHeaders.h"
#include "http/LineReader.h"
#include "http/MemoryBodyStream.h"
#include "http/NetworkErrors.h"
#include "http/TcpIostream.h"
#include "http/Trim.h"
#include "platform/RuntimeErrors.h"

namespace rest {

namespace {

const char* const unexpectedResponse = "unexpected response from server";
const char* const headCutShortText = "response head cut short before its empty line: ";
const char* const noBlankAfterContinue = "unexpected response from server.  Expected a blank line after 100 continue.";

// sgetc looks at the next byte without consuming it, and may wait for the peer to send or close. A
// stream that failed for another reason gives false, so that readHead reports it as an unexpected
// response.
bool atEndOfStream(std::iostream& stream) {
  using traits = std::iostream::traits_type;
  if (stream.eof()) return true;
  if (!stream.good() || stream.rdbuf() == nullptr) return false;
  return traits::eq_int_type(stream.rdbuf()->sgetc(), traits::eof());
}

// The content length as an unsigned decimal number; a value that is not one gives an empty body.
std::int64_t contentLength(const std::string& value) {
  try {
    return static_cast<std::int64_t>(platform::stoull(value));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

http_response::http_response(stream_ptr stream) : stream_(std::move(stream)) {
  // Interim answers other than 100 (102 Processing, 103 Early Hints, ...) precede the final answer on
  // the same stream: pass over them.
  do {
    if (!stream_ || atEndOfStream(*stream_))
      throw net::network_error("Unexpected end of file while reading response");
    readHead();
  } while (statusCode_ > 100 && statusCode_ < 200);
  // readHead leaves headers_ null for a 100 answer, so the lines below, which dereference it, must
  // not run.
  if (statusCode_ == 100) return;
  // The server keeps the connection only when it says so and the body's end can be found without
  // the connection closing; anything else ends the connection after this response.
  closesConnection_ = connectionNotKeepAlive() ||
                      !(headers_->contains("content-length") || headers_->contains("transfer-encoding"));
  chooseBodyExtractor();
}

http_response::http_response(stream_ptr stream, const std::string& text) : stream_(std::move(stream)) {
  statusLine_.reasonPhrase = text;
}

http_response::http_response() { statusLine_.reasonPhrase = "Request Cancelled"; }

// Members are initialised in declaration order, so stream_ must be declared before bodyExtractor_,
// which is built from it. The header map is shared with the source, not copied: a change through
// one response shows in the other.
http_response::http_response(const http_response& source, stream_ptr body)
    : stream_(std::move(body)),
      statusCode_(source.statusCode_),
      statusLine_(source.statusLine_),
      headers_(source.headers_),
      bodyExtractor_(std::make_shared<cloned_body_extractor>(stream_)),
      closesConnection_(source.closesConnection_),
      answeredEarly_(source.answeredEarly_) {}

http_response::~http_response() = default;

void http_response::readHead() {
  std::iostream& in = *stream_;
  statusLine_ = status_line();
  headers_.reset();
  // Each word is bounded like a line, so a peer that never sends a blank cannot fill the memory.
  in.width(maxLineLength);
  in >> statusLine_.httpVersion;
  if (in.good()) {
    // The extraction above set the width back to zero, so the second word needs its own bound.
    in.width(maxLineLength);
    in >> statusLine_.statusCode;
  }
  if (statusLine_.httpVersion.size() >= maxLineLength || statusLine_.statusCode.size() >= maxLineLength)
    throw std::runtime_error(lineTooLongText);
  // A stream that ends straight after the status code is refused here too, since reaching the end
  // clears good().
  if (!in.good()) throw std::runtime_error(unexpectedResponse);
  readLine(in, statusLine_.reasonPhrase);
  trim(statusLine_.reasonPhrase);
  // A status word that is not a number does not fail the read: the response becomes a 503 with the
  // parse error as its reason, and its headers are still parsed.
  try {
    statusCode_ = platform::stoi(statusLine_.statusCode);
  } catch (const std::exception& e) {
    statusCode_ = 503;
    statusLine_.reasonPhrase = e.what();
  }
  if (statusCode_ == 100) {
    std::string line;
    readLine(in, line);
    if (!line.empty()) throw std::runtime_error(noBlankAfterContinue);
    return;
  }
  headers_ = std::make_shared<http_headers>();
  // A head without its empty line is not an answer: what follows could be anything.
  if (!headers_->parse(in)) throw net::network_error(std::string(headCutShortText) + net::inputEndText(in));
}

// The order matters. A 304 with "content-length: 120" gets no extractor, so a reader does not wait
// for 120 bytes that never come. Chunked wins over a content length, and with neither header the
// body runs until the stream ends.
void http_response::chooseBodyExtractor() {
  if ((statusCode_ >= 100 && statusCode_ <= 199) || statusCode_ == 204 || statusCode_ == 304) return;
  if (headers_->get("transfer-encoding") == "chunked") {
    bodyExtractor_ = std::make_shared<chunked_body_extractor>(stream_);
  } else if (!headers_->contains("content-length")) {
    bodyExtractor_ = std::make_shared<end_of_stream_extractor>(stream_);
  } else {
    bodyExtractor_ = std::make_shared<body_extractor>(stream_, contentLength(headers_->get("content-length")));
  }
}

// Without a parsed head the caller gets a fresh empty map, and entries added to it do not reach
// the response.
std::shared_ptr<http_headers> http_response::headers() const {
  return headers_ ? headers_ : std::make_shared<http_headers>();
}

void http_response::limitBody(std::uint64_t maxBytes) {
  if (bodyExtractor_) bodyExtractor_->setLimit(maxBytes);
}

std::string http_response::body() {
  std::string out;
  if (bodyExtractor_) bodyExtractor_->appendTo(out);
  return out;
}

std::size_t http_response::read(char* buffer, std::size_t length) {
  return bodyExtractor_ ? bodyExtractor_->read(buffer, length) : 0;
}

void http_response::writeTo(std::ostream& out) {
  if (bodyExtractor_) bodyExtractor_->writeTo(out);
}

// Reads the body into memory through this response's extractor, so the copy can be read after the
// connection is gone.
std::shared_ptr<http_response> http_response::clone() {
  std::string body;
  if (bodyExtractor_) bodyExtractor_->appendTo(body);
  return std::make_shared<http_response>(*this, std::make_shared<memory_body_stream>(std::move(body)));
}

// Shows the head only, so logging a response does not consume its body. The status is printed as
// received, which differs from statusCode_ when that fell back to 503.
std::string http_response::toString() const {
  std::ostringstream out;
  out << statusLine_.httpVersion << ' ' << statusLine_.statusCode << ' ' << statusLine_.reasonPhrase << ' ';
  if (headers_) {
    out << '\n';
    headers_->writeTo(out);
  }
  return out.str();
}

void http_response::setStream(stream_ptr stream) {
  stream_ = std::move(stream);
  // The extractor holds its own reference and would otherwise go on reading from the old stream.
  if (bodyExtractor_) bodyExtractor_->setInput(stream_);
}

bool http_response::connectionNotKeepAlive() const {
  // The whole value is compared, ignoring case; a response without headers counts as not kept
  // alive.
  return !headers_ || http_headers::upper(headers_->get("connection")) != "KEEP-ALIVE";
}

bool http_response::consumeContinue() {
  // For a final answer nothing is read, so its body stays in the stream for the caller.
  if (statusCode_ != 100) return false;
  std::string line;
  if (stream_) readLine(*stream_, line);
  if (!line.empty()) throw std::runtime_error(noBlankAfterContinue);
  return true;
}

}  // namespace rest
