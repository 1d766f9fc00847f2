// Responses read from the connection stream itself, over a scripted in-memory device that hands over
// the server's bytes in the pieces a socket would.

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "http/HttpResponse.h"
#include "http/NetworkErrors.h"
#include "http/TcpIostream.h"
#include "tests/support/ScriptedDevice.h"

namespace {

// Taken by value and moved into the device, so each call works on its own copy and a case's pieces
// stay whole for the next way of reading.
std::shared_ptr<rest::net::tcp_iostream> connection(std::deque<std::string> pieces) {
  auto stream = std::make_shared<rest::net::tcp_iostream>();
  stream->setDevice(std::make_shared<ScriptedDevice>(std::move(pieces)));
  return stream;
}

}  // namespace

TEST(ResponseOverConnection, BodiesArrivingInPieces) {
  const std::string big(10000, 'b');
  struct Case {
    std::deque<std::string> pieces;
    std::string body;
  };
  // What ends each body differs: Content-Length 10 cuts the 11 characters of "hello world" to
  // "hello worl"; chunks of 5 and 3 give 8 characters, although one piece ends between the \r and
  // \n of a size line; without a length the body runs to the end of the connection, 10 + 10000
  // characters.
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 10\r\n\r\nhel", "lo", " world"}, "hello worl"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nab", "cde\r\n3\r\nfgh\r\n0\r\n\r\n"}, "abcdefgh"},
      {{"HTTP/1.0 200 OK\r\n\r\n", "to the ", "end", big}, "to the end" + big},
  };
  for (const Case& c : cases) {
    auto whole = rest::http_response(connection(c.pieces));
    EXPECT_EQ(whole.body(), c.body);

    rest::http_response reader(connection(c.pieces));
    std::string body;
    // Shorter than each of the bodies, so read has to go on where the call before it stopped.
    char buffer[7];
    for (std::size_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
    EXPECT_EQ(body, c.body);

    EXPECT_EQ(rest::http_response(connection(c.pieces)).clone()->body(), c.body);
  }
}

TEST(ResponseOverConnection, NotConnectedOrClosedBeforeAnswering) {
  auto unconnected = std::make_shared<rest::net::tcp_iostream>();
  EXPECT_THROW(rest::http_response{unconnected}, rest::net::network_error);
  // An empty script: the device is there but ends before the first byte.
  EXPECT_THROW(rest::http_response{connection({})}, rest::net::network_error);
}
