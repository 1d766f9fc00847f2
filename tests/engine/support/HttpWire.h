#pragma once
// Blocking socket helpers shared by the test tunnel server and the test forward proxy: a connection
// that reads HTTP/1.1 messages (header lines ending in LF or CR LF, then a body of Content-Length
// bytes) and writes whole buffers, a loopback listener, and URL-safe Base64 decoding.

#include <cstdint>
#include <string>
#include <vector>

namespace engine_test {

// One HTTP message as read from a connection.
struct HttpMessage {
  std::string start_line;                 // request or status line, without its line end
  std::vector<std::string> header_lines;  // without line ends
  std::string body;
  // The value of the first header with this name (compared without regard to case), or "".
  std::string header(const std::string& name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(int socket) : socket_(socket) {}
  // Reads one message; false on end of file or error before a complete one (a partial one is lost).
  // Bodies are read when Content-Length (any case) is given.
  bool read_message(HttpMessage* message);
  bool write_all(const std::string& bytes);
  int socket() const { return socket_; }

 private:
  bool fill();
  int socket_;
  std::string buffered_;
};

// A TCP socket listening on 127.0.0.1 at a system-chosen port; -1 on failure.
int listen_loopback(int* port);
// A TCP socket connected to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);

// URL-safe or standard Base64 text to bytes ("=" padding optional); false on a bad character.
bool base64_decode_any(const std::string& text, std::string* bytes);

}  // namespace engine_test
