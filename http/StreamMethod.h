#pragma once
// rest::stream_method: a method that writes a body right after the headers.
//
// A server may answer (413, 401, ...) and end the connection while the body is still being sent. When
// sending fails with a network error, the method reads the connection once more: an answer found there
// is the attempt's response (marked answeredEarly, which ends the request), and only without one does
// the send failure end the attempt.

#include <memory>

#include "http/ContentWriter.h"
#include "http/HttpMethod.h"

namespace rest {

class stream_method : public http_method {
 public:
  stream_method(std::shared_ptr<http_headers> headers, std::string requestLine, const url& target);
  ~stream_method() override;

  bool writeRequest(std::ostream& out) override;
  // The early answer when there is one, else the answer read from the connection.
  std::shared_ptr<http_response> readResponse() override;

  // Replaces the body writer by one that calls `body` with the connection's stream.
  void setContent(body_function body);

 private:
  std::unique_ptr<content_writer> writer_;
  std::shared_ptr<http_response> earlyAnswer_;
};

}  // namespace rest
