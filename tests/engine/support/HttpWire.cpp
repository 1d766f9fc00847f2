// Blocking HTTP message helpers for the test servers.
#include "tests/engine/support/HttpWire.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/LoopbackSocket.h"

namespace engine_test {

std::string HttpMessage::header(const std::string& name) const {
  for (const auto& line : header_lines) {
    // The size test comes first so that the colon lookup stays inside the line. For
    // "Content-Length: 12" the colon is at 14 and the value starts at 16.
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t start = name.size() + 1;
      while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
      size_t end = line.size();
      while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
      return line.substr(start, end - start);
    }
  }
  return "";
}

// Appends whatever one recv returns, which may be part of a message or more than one. End of file
// and errors both give false.
bool HttpConnection::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffered_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Scans the buffer line by line and calls fill() whenever the next LF is not there yet. Since
// fill() only appends, position stays valid and the unfinished line is searched again from its
// start.
bool HttpConnection::read_message(HttpMessage* message) {
  *message = HttpMessage{};
  size_t position = 0;
  bool first = true;
  for (;;) {
    const size_t end = buffered_.find('\n', position);
    if (end == std::string::npos) {
      if (!fill()) return false;
      continue;
    }
    std::string line = buffered_.substr(position, end - position);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    position = end + 1;
    if (first) {
      message->start_line = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    message->header_lines.push_back(line);
  }
  // The header block is dropped first, so the body starts at offset 0 below.
  buffered_.erase(0, position);
  const std::string length_text = message->header("Content-Length");
  // A missing length, or one that does not start with a number, counts as 0 and gives an empty
  // body.
  const size_t length = length_text.empty() ? 0 : std::strtoul(length_text.c_str(), nullptr, 10);
  while (buffered_.size() < length)
    if (!fill()) return false;
  message->body = buffered_.substr(0, length);
  // Bytes past the body stay buffered as the start of the next message.
  buffered_.erase(0, length);
  return true;
}

bool HttpConnection::write_all(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int listen_loopback(int* port) {
  std::uint16_t bound = 0;
  const int s = listenLoopback(16, bound);
  // On failure the caller's port is left as it was.
  if (s >= 0) *port = bound;
  return s;
}

int connect_loopback(int port) {
  const int s = connectLoopback(static_cast<uint16_t>(port));
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool base64_decode_any(const std::string& text, std::string* bytes) {
  bytes->clear();
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '-' || c == '+') value = 62;
    else if (c == '_' || c == '/') value = 63;
    else if (c == '=') break;
    else return false;
    // Each character adds 6 bits and a byte leaves once 8 are waiting. "TQ" gives 19 and 16: 12
    // bits, of which the top 8 are 77, "M", and the last 4 are dropped, so "TQ" and "TQ==" decode
    // alike.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

}  // namespace engine_test
