// The test tunnel server.
#include "tests/engine/support/TunnelServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "tests/engine/support/HttpWire.h"

namespace engine_test {

namespace {

// Layout is type (1 byte), sequence (4 bytes, high byte first), payload length (3 bytes, high byte
// first), then the payload. A payload of 32000 bytes (0x7D00) gets the length bytes 00 7D 00. Only
// the low 24 bits of the length are written, so a payload must stay below 16 MiB.
void put_segment(std::string* out, int type, uint32_t sequence, const std::string& payload) {
  const size_t length = payload.size();
  const char head[8] = {static_cast<char>(type),           static_cast<char>(sequence >> 24),
                        static_cast<char>(sequence >> 16), static_cast<char>(sequence >> 8),
                        static_cast<char>(sequence),       static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8),    static_cast<char>(length)};
  // The count is explicit because the header usually holds zero bytes, at which a plain C string
  // append would stop.
  out->append(head, 8);
  out->append(payload);
}

std::string be32(uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
}

// status_line comes without its line end. The length is taken from body, so binary content with
// zero bytes is framed correctly.
std::string http_answer(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TunnelServer::TunnelServer() : TunnelServer(Options{}) {}

TunnelServer::TunnelServer(Options options)
    : options_(std::move(options)), acceptor_([this](int socket) { serve(socket); }) {}

// The order matters: the shutdowns wake connection threads blocked in poll or send on a stream,
// stop() then ends the threads, and only after that are the descriptors closed, so no thread can
// use a number that was already released. Streams still queued were never handed to a test and are
// therefore closed here.
TunnelServer::~TunnelServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& entry : tunnels_) ::shutdown(entry.second->server_end, SHUT_RDWR);
  }
  changed_.notify_all();
  acceptor_.stop();
  for (auto& entry : tunnels_) ::close(entry.second->server_end);
  for (const int s : ready_streams_) ::close(s);
}

// Streams come out in the order their tunnels opened. One that is already queued is returned
// without waiting, and taking it off the list passes ownership to the caller.
int TunnelServer::accept_stream(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!changed_.wait_for(hold, limit, [this] { return !ready_streams_.empty(); })) return -1;
  const int s = ready_streams_.front();
  ready_streams_.erase(ready_streams_.begin());
  return s;
}

std::vector<TunnelServer::Request> TunnelServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

int TunnelServer::connections() const { return acceptor_.accepted(); }

// Runs once per connection, on that connection's thread. The tunnel pointer is kept from one
// request to the next; it stays valid because entries are not removed from tunnels_ while threads
// run. Another connection reaches the same tunnel by sending its identifier.
void TunnelServer::serve(int socket) {
  HttpConnection connection(socket);
  Tunnel* tunnel = nullptr;
  HttpMessage message;
  int answers = 0;
  while (connection.read_message(&message)) {
    Request request;
    request.arrived = std::chrono::steady_clock::now();
    request.request_line = message.start_line;
    request.method = message.start_line.substr(0, message.start_line.find(' '));
    request.header_lines = message.header_lines;
    request.body_length = message.body.size();
    std::string segments = message.body;
    if (request.method == "GET") {
      // The "p" cookie, also among others that a proxy on the way may have added.
      const std::string cookies = "; " + message.header("Cookie");
      // The "; " put in front lets the first cookie match the same pattern, and keeps a name that
      // merely ends in "p" from matching. For "a=1; p=QUJD; b=2" the match is at 5, the value
      // starts at 9 and the next ';' is at 13, which gives 4 characters. With no further ';' the
      // count becomes huge and substr stops at the end of the text.
      const size_t at = cookies.find("; p=");
      const std::string value = at == std::string::npos ? "" : cookies.substr(at + 4, cookies.find(';', at + 4) - at - 4);
      request.cookie = value;
      request.cookie_length = value.size();
      base64_decode_any(value, &segments);
    }
    request.segment_bytes = segments.size();

    // Walk the segments: connect, open (identifier check), bursts, data (to the stream).
    bool bad = false;
    std::string data;
    size_t at = 0;
    int bursts = 0;
    // A segment whose header or payload is cut short ends the walk with at before the end, which
    // the check after the loop turns into a bad request.
    while (at + 8 <= segments.size()) {
      const auto* head = reinterpret_cast<const uint8_t*>(segments.data() + at);
      const size_t length = (static_cast<size_t>(head[5]) << 16) | (head[6] << 8) | head[7];
      if (at + 8 + length > segments.size()) break;
      const std::string payload = segments.substr(at + 8, length);
      switch (head[0]) {
        case 5:
          request.connect = true;
          break;
        case 1: {
          // Other connections' threads insert into the map, so the lookup needs the lock.
          std::lock_guard<std::mutex> hold(mutex_);
          auto found = tunnels_.find(payload);
          if (found == tunnels_.end()) bad = true;
          else tunnel = found->second.get();
          break;
        }
        case 4: {
          // A payload 00 05 reads as 5; one shorter than two bytes gives -1, which as a capacity
          // lets no data into the answer.
          const int count = length >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : -1;
          if (bursts++ == 0) request.included = count;
          else request.capacity = count;
          break;
        }
        case 2:
          ++request.data_segments;
          data += payload;
          break;
        default:
          break;
      }
      at += 8 + length;
    }
    if (at != segments.size()) bad = true;
    {
      // Recorded before any answer is chosen, so requests that are refused or met with silence
      // show up in requests() too.
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    // answers counts this connection only, and includes the open answer and refusals. With a limit
    // of 2 the third request is recorded but gets no reply, and its data does not reach the
    // stream.
    if (options_.answers_before_silence >= 0 && answers >= options_.answers_before_silence) continue;
    std::string reply;
    if (request.connect) {
      auto created = std::make_unique<Tunnel>();
      std::random_device random;
      for (int i = 0; i < 16; ++i) created->identifier.push_back(static_cast<char>(random()));
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      created->server_end = pair[0];
      std::string body;
      put_segment(&body, 1, 0, created->identifier);
      reply = http_answer("HTTP/1.1 200 OK", body);
      {
        // Both lists are filled before the reply is written, so the identifier can be looked up by
        // the time the client learns it. The key is read while created still owns the tunnel,
        // since std::move by itself transfers nothing until the assignment runs.
        std::lock_guard<std::mutex> hold(mutex_);
        tunnel = created.get();
        tunnels_[created->identifier] = std::move(created);
        ready_streams_.push_back(pair[1]);
      }
      changed_.notify_all();
    } else if (bad || !tunnel) {
      reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    } else if (options_.status_line != "HTTP/1.1 200 OK") {
      // The request's data is dropped here, not written to the stream.
      reply = options_.status_line + "\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
    } else {
      size_t written = 0;
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a stream end
      // closed by the test into an error instead of a SIGPIPE that would kill the process; the
      // tunnel then counts as closed.
      while (written < data.size()) {
        const ssize_t n = ::send(tunnel->server_end, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          tunnel->stream_closed = true;
          break;
        }
        written += static_cast<size_t>(n);
      }
      reply = http_answer("HTTP/1.1 200 OK", answer(tunnel, request, data));
    }
    ++answers;
    if (!connection.write_all(reply)) break;
    if (options_.close_after_answer) {
      ::shutdown(socket, SHUT_RDWR);
      break;
    }
  }
}

// Builds one answer body, with sequence numbers starting at 1 each time. A capacity of 0 or -1
// skips the wait and the stream altogether unless flood_segments overrides it.
std::string TunnelServer::answer(Tunnel* tunnel, const Request& request, const std::string& data) {
  const int allowed = options_.flood_segments > 0 ? options_.flood_segments : request.capacity;
  std::string body;
  uint32_t sequence = 1;
  int segments = 0;
  if (!tunnel->stream_closed && allowed > 0) {
    pollfd entry{tunnel->server_end, POLLIN, 0};
    const int wait_ms = data.empty() ? options_.poll_hold_ms : 20;
    if (::poll(&entry, 1, wait_ms) > 0) {
      std::string chunk(static_cast<size_t>(options_.segment_size), '\0');
      while (segments < allowed) {
        // poll only vouches for the first read, so the later ones must not block: an emptied
        // stream fails the read and ends the loop. With 70000 bytes ready, segments of 32000 and a
        // capacity of 2, the last 6000 bytes stay in the socket for the next request.
        const ssize_t n = ::recv(tunnel->server_end, &chunk[0], chunk.size(), MSG_DONTWAIT);
        if (n == 0) {
          tunnel->stream_closed = true;
          break;
        }
        if (n < 0) break;
        put_segment(&body, 2, sequence++, chunk.substr(0, static_cast<size_t>(n)));
        ++segments;
      }
    }
  }
  // A close found after data was read is held back until the next answer, so a close segment never
  // shares a body with data.
  if (tunnel->stream_closed && segments == 0) put_segment(&body, 3, sequence++, "");
  // answered rises only here, so the third idle answer of a tunnel carries 00 00 00 03.
  if (body.empty()) put_segment(&body, 6, sequence, be32(static_cast<uint32_t>(++tunnel->answered)));
  return body;
}

}  // namespace engine_test
