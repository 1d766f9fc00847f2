// Responses read from the connection stream itself, over a scripted in-memory device that hands over
// the server's bytes in the pieces a socket would.

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "http/HttpResponse.h"
#include "http/NetworkErrors.h"
#include "http/TcpIostream.h"

namespace {

class scripted_device : public rest::net::socket_device {
 public:
  explicit scripted_device(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}

  std::int64_t read(char* buffer, std::size_t size) override {
    if (size == 0) return 0;
    if (pieces_.empty()) return -1;  // the peer closed the connection
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(size, piece.size());
    piece.copy(buffer, n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    return static_cast<std::int64_t>(n);
  }
  std::int64_t write(const char*, std::size_t length) override { return static_cast<std::int64_t>(length); }
  void connect(std::shared_ptr<rest::net::end_point_t>) override {}
  void cancel() override { pieces_.clear(); }
  void close() override {}
  std::shared_ptr<rest::net::end_point_t> endPoint() override { return nullptr; }
  std::shared_ptr<rest::net::socket_device> upgrade(const std::string&) override { return nullptr; }
  int reuseStatus() override { return -1; }
  void setTimeout(int) override {}
  void handshake() override {}
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setConnectTimeout(std::chrono::milliseconds) override {}

 private:
  std::deque<std::string> pieces_;
};

std::shared_ptr<rest::net::tcp_iostream> connection(std::deque<std::string> pieces) {
  auto stream = std::make_shared<rest::net::tcp_iostream>();
  stream->setDevice(std::make_shared<scripted_device>(std::move(pieces)));
  return stream;
}

}  // namespace

TEST(ResponseOverConnection, BodiesArrivingInPieces) {
  const std::string big(10000, 'b');
  struct Case {
    std::deque<std::string> pieces;
    std::string body;
  };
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
    char buffer[7];
    for (std::size_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
    EXPECT_EQ(body, c.body);

    EXPECT_EQ(rest::http_response(connection(c.pieces)).clone()->body(), c.body);
  }
}

TEST(ResponseOverConnection, NotConnectedOrClosedBeforeAnswering) {
  auto unconnected = std::make_shared<rest::net::tcp_iostream>();
  EXPECT_THROW(rest::http_response{unconnected}, rest::net::network_error);
  EXPECT_THROW(rest::http_response{connection({})}, rest::net::network_error);
}
