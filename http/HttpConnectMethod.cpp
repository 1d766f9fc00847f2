/*
 * Carries a request through a proxy by wrapping another method: this object owns the connection,
 * the attempt loop's retry policy and the response handling, while the inner method writes the
 * request and reads the answer. An attempt reuses a live tunnel or has openTunnel build one, then
 * lends the stream to the inner method. Failures thrown on the way end in runAttempt, which
 * reports them through onError.
 */
#include "http/HttpConnectMethod.h"

#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"
#include "http/RetryPolicy.h"
#include "http/TcpIostream.h"
#include "logging/Logger.h"

namespace rest {

http_connect_method::http_connect_method(std::shared_ptr<http_headers> headers, const url& proxy,
                                         std::shared_ptr<http_method> inner, const std::string* absoluteLine)
    : http_method(std::move(headers), std::string(), proxy),
      inner_(std::move(inner)),
      tunnelLog_(logger::get_logger("http_connect_method")) {
  requestLine_ = buildConnectLine();
  // Responses are delivered by this object, not by the inner method, so it needs the callback the
  // inner one holds at this moment.
  setCallback(inner_->callback());
  if (absoluteLine) inner_->setRequestLine(*absoluteLine);
}

std::string http_connect_method::buildConnectLine() const {
  return "CONNECT " + inner_->target().host() + ":" + std::to_string(inner_->target().port()) + " HTTP/1.1";
}

void http_connect_method::cancel() {
  // Both need the mark: execute tests this object's flag, the inner readResponse its own.
  http_method::cancel();
  inner_->cancel();
}

void http_connect_method::setRequestLine(const std::string& line) { inner_->setRequestLine(line); }

void http_connect_method::execute() {
  runAttempt(
      [this] {
        // A cancelled request goes nowhere: no tunnel is opened and nothing of the request is sent.
        if (cancelled_) {
          handleResponse(std::make_shared<http_response>());
          return;
        }
        auto conn = connection();
        if (conn->eof() && !openTunnel(conn)) return;
        inner_->setStream(conn);
        inner_->writeRequest(*conn);
        if (handleResponse(inner_->readResponse())) return;
        inner_->beforeReconnect();
        // With a fresh stream the next attempt opens a new tunnel.
        setStream(std::make_shared<net::tcp_iostream>());
      },
      *tunnelLog_);
}

bool http_connect_method::openTunnel(const std::shared_ptr<net::tcp_iostream>& conn) {
  const std::string host = headers_->get("host");
  // Checked before connecting, so a bad host fails without the proxy being contacted.
  http_headers::checkNoLineBreak(requestLine_, "the request line");
  http_headers::checkNoLineBreak(host, "the value of header host");
  conn->connect(target_);
  *conn << requestLine_ << "\r\n"
        << "host" << ": " << host << "\r\n"
        << "\r\n";
  conn->flush();
  // The proxy's answer must be read in plain text, before the upgrade to TLS. A 407, for example,
  // is delivered to the caller and no tunnel is used.
  auto answer = std::make_shared<http_response>(conn);
  if (answer->statusCode() != 200) {
    onTunnelRefused(answer);
    return false;
  }
  conn->setReadTimeout(readTimeout());
  conn->upgradeToTls(inner_->target().host());
  return true;
}

void http_connect_method::onTunnelRefused(const std::shared_ptr<http_response>& response) {
  deliver(response);
  retryPolicy()->retryStep();
  beforeReconnect();
  // Drops the refused connection so that a later attempt does not take it for an open tunnel.
  connection()->cancel();
}

}  // namespace rest
