#pragma once
// A response of the HTTP/1.1 client. Constructing one over a stream reads the status line and the
// header block and picks the reader of the body; the body itself is read on demand (body, read, writeTo,
// clone).

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <memory>
#include <string>

namespace rest {

class body_extractor;
class http_headers;

class http_response {
 public:
  using stream_ptr = std::shared_ptr<std::iostream>;

  struct status_line {
    std::string httpVersion;
    std::string statusCode;
    std::string reasonPhrase;
  };

  // Reads the response head. Interim answers 101 to 199 are read and passed over, so the response is
  // the final answer; a 100 answer is returned as it is, for the caller's expect-continue handling.
  // Throws rest::net::network_error "Unexpected end of file while reading response" when the stream has
  // ended, std::runtime_error "unexpected response from server" for a cut-short status line, and
  // "unexpected response from server.  Expected a blank line after 100 continue." for a 100 answer
  // followed by a non-empty line. A status code that is not a number gives status 503 and the
  // conversion's error text as the reason phrase. A head that the stream ends before its empty line
  // throws rest::net::network_error "response head cut short before its empty line: " and how the
  // input ended; socket errors of the stream pass through unchanged.
  explicit http_response(stream_ptr stream);
  // A failed attempt: status -1, the failure's text as the reason phrase; no headers, no body.
  http_response(stream_ptr stream, const std::string& text);
  // A cancelled request: status -1, reason phrase "Request Cancelled".
  http_response();
  // The copy made by clone: the head of `source` and the body held in `body`, readable again and again.
  http_response(const http_response& source, stream_ptr body);
  http_response(const http_response&) = delete;
  http_response& operator=(const http_response&) = delete;
  virtual ~http_response();

  // The whole (remaining) body as text; "" without a body.
  virtual std::string body();
  // Up to `length` bytes of the body; a smaller buffer than the body gets the rest on the next calls.
  virtual std::size_t read(char* buffer, std::size_t length);
  virtual void writeTo(std::ostream& out);

  // Reads this response's body into memory (straight into one string) and returns a response over that
  // copy (a memory_body_stream); the copy's body can be read any number of times, this one's is consumed.
  std::shared_ptr<http_response> clone();

  std::int32_t statusCode() const { return statusCode_; }
  const std::string& reasonPhrase() const { return statusLine_.reasonPhrase; }
  const status_line& statusLine() const { return statusLine_; }
  // The response's headers; an empty map for the responses that have none (100, failed, cancelled).
  std::shared_ptr<http_headers> headers() const;
  bool hasBody() const { return bodyExtractor_ != nullptr; }
  // Refuses a body longer than maxBytes (0: no limit) from here on: body, read, writeTo and clone
  // throw rest::body_too_large (BodyExtractor.h) for it.
  void limitBody(std::uint64_t maxBytes);
  // True unless the server keeps the connection for another request: a "connection: keep-alive" answer
  // whose body is framed by a length or a transfer encoding. Responses that were not read from a
  // server (failures, cancelled, 100) always close.
  bool closesConnection() const { return closesConnection_; }
  const stream_ptr& stream() const { return stream_; }
  // An answer that arrived while the request was still being sent, when sending failed: the server
  // refused the rest of the request. It ends the request (no further attempt: the same request would
  // meet the same answer) and its connection.
  bool answeredEarly() const { return answeredEarly_; }
  void markAnsweredEarly() {
    answeredEarly_ = true;
    closesConnection_ = true;
  }

  // The status line's texts each followed by a blank; then, with headers, "\n" and the header block.
  std::string toString() const;
  // Moves the response (and its body reader) to another stream.
  void setStream(stream_ptr stream);
  // True unless the "connection" header is "keep-alive" (any case).
  bool connectionNotKeepAlive() const;
  // For a 100 answer: reads one line, which must be empty, and returns true; false for other statuses.
  bool consumeContinue();

 protected:
  // Drops the body reader (a response that never has a body).
  void dropBody() { bodyExtractor_.reset(); }

 private:
  void readHead();
  void chooseBodyExtractor();

  stream_ptr stream_;
  std::int32_t statusCode_ = -1;
  status_line statusLine_;
  std::shared_ptr<http_headers> headers_;
  std::shared_ptr<body_extractor> bodyExtractor_;
  bool closesConnection_ = true;
  bool answeredEarly_ = false;
};

}  // namespace rest
