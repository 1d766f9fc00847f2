#pragma once
// rest::stream_method: a method that writes a body right after the headers.

#include <memory>

#include "http/ContentWriter.h"
#include "http/HttpMethod.h"

namespace rest {

class stream_method : public http_method {
 public:
  stream_method(std::shared_ptr<http_headers> headers, std::string requestLine, const url& target);
  ~stream_method() override;

  bool writeRequest(std::ostream& out) override;

  // Replaces the body writer by one that calls `body` with the connection's stream.
  void setContent(body_function body);

 private:
  std::unique_ptr<content_writer> writer_;
};

}  // namespace rest
