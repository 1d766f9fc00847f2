/*
 * Sends the head and then the body through writer_, and parks a response found after a failed send
 * in earlyAnswer_ until readResponse hands it out. writeRequest returns true in that case too, so
 * the caller goes on to readResponse as after a normal send.
 */
#include "http/StreamMethod.h"

#include <exception>

#include "http/HttpResponse.h"
#include "http/NetworkErrors.h"
#include "http/TcpIostream.h"

namespace rest {

stream_method::stream_method(std::shared_ptr<http_headers> headers, std::string requestLine, const url& target)
    : http_method(std::move(headers), std::move(requestLine), target), writer_(std::make_unique<content_writer>()) {}

stream_method::~stream_method() = default;

bool stream_method::writeRequest(std::ostream& out) {
  // An answer left from an earlier attempt must not be taken for this one's.
  earlyAnswer_.reset();
  auto conn = connection();
  try {
    if (!writeHead(out)) return false;
    writer_->attach(conn ? conn->device() : nullptr);
    writer_->write(out);
  } catch (const net::network_error&) {
    if (!conn || cancelled_) throw;
    // What the server sent before it ended the connection is still there to be read.
    const std::exception_ptr sendFailure = std::current_exception();
    try {
      // The failed write left the stream marked bad, and reads would fail until that is cleared.
      conn->clear();
      auto answer = http_method::readResponse();
      answer->markAnsweredEarly();
      earlyAnswer_ = std::move(answer);
    } catch (const std::exception&) {
      // The send failure is reported, not the error of the extra read.
      std::rethrow_exception(sendFailure);
    }
  }
  return true;
}

std::shared_ptr<http_response> stream_method::readResponse() {
  // The move empties the member, so a further call reads from the connection.
  if (earlyAnswer_) return std::move(earlyAnswer_);
  return http_method::readResponse();
}

void stream_method::setContent(body_function body) {
  writer_ = std::make_unique<direct_content_writer>(std::move(body));
}

}  // namespace rest
