#include "http/StreamMethod.h"

#include "http/TcpIostream.h"

namespace rest {

stream_method::stream_method(std::shared_ptr<http_headers> headers, std::string requestLine, const url& target)
    : http_method(std::move(headers), std::move(requestLine), target), writer_(std::make_unique<content_writer>()) {}

stream_method::~stream_method() = default;

bool stream_method::writeRequest(std::ostream& out) {
  if (!writeHead(out)) return false;
  auto conn = connection();
  writer_->attach(conn ? conn->device() : nullptr);
  writer_->write(out);
  return true;
}

void stream_method::setContent(body_function body) {
  writer_ = std::make_unique<direct_content_writer>(std::move(body));
}

}  // namespace rest
