#pragma once
// A test tunnel server: the server side of the engine's HTTP tunnel on 127.0.0.1 at a free port.
//
// Each tunnel's byte stream comes out at one end of a socket pair: accept_stream hands the test the
// other end, which it reads and writes like the server's agent would (echo it, run a TLS server on
// it, ...). Closing that end makes the tunnel answer with a close segment from then on.
//
// What it answers, where the protocol leaves the server a choice:
//   - The connect request (one type-5 segment) gets an open segment whose identifier is 16 random
//     bytes; later requests must begin with an open segment carrying that identifier exactly, or they
//     are answered "HTTP/1.1 400 Bad Request".
//   - Data segments of a request are written to the stream in order before the answer is built.
//   - An answer carries at most "capacity" data segments (the request's second burst count) of at most
//     32000 bytes each (segment_size when set lower), cut from what the stream has ready.
//   - A request that carried data is answered as soon as the stream has something, or after 20 ms; a
//     poll (no data) is held up to poll_hold_ms (200) for stream data, so a poll is answered within a
//     few hundred milliseconds whatever happens.
//   - An answer without data ("idle answer") carries one stats segment (4 bytes: the number of the
//     request), since a body may not be empty.
//   - Every answer is "HTTP/1.1 200 OK" with "Content-Type: application/octet-stream",
//     "Cache-Control: no-store" and "Content-Length", line ends CR LF, and the connection stays open.
// Faults a test can script (Options): another status line for every answer after the open; silence
// (read requests, answer none) after a number of answers; a close of the connection after every
// answer; more data segments per answer than the request allowed (flood_segments).
//
// Records: every request (method, request line, header lines, body or cookie size, segment counts and
// burst counts) for the tests to check templates and timings.
//
// Threads: one accept thread and one thread per connection, all ended and joined by the destructor
// (which first shuts every socket down). Accessors are safe on any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/support/LoopbackAcceptor.h"

namespace engine_test {

class TunnelServer {
 public:
  struct Options {
    std::string status_line = "HTTP/1.1 200 OK";  // after the open answer
    int answers_before_silence = -1;              // -1: never silent
    bool close_after_answer = false;
    int flood_segments = 0;  // > 0: up to this many data segments per answer, whatever the capacity
    int segment_size = 32000;
    int poll_hold_ms = 200;
  };

  struct Request {
    std::string method;
    std::string request_line;
    std::vector<std::string> header_lines;
    size_t body_length = 0;
    std::string cookie;  // a GET's "p" cookie as received (the segments in Base64)
    size_t cookie_length = 0;
    size_t segment_bytes = 0;  // decoded segments
    int data_segments = 0;
    int included = -1;
    int capacity = -1;
    bool connect = false;
    std::chrono::steady_clock::time_point arrived;
  };

  TunnelServer();
  explicit TunnelServer(Options options);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  int port() const { return acceptor_.port(); }

  // The test's end of the next tunnel's byte stream, waiting up to limit for a tunnel to open; -1 when
  // none did. The caller owns the socket.
  int accept_stream(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<Request> requests() const;
  int connections() const;

 private:
  struct Tunnel {
    std::string identifier;
    int server_end = -1;  // closed by the destructor
    bool stream_closed = false;
    int answered = 0;
  };

  void serve(int socket);
  std::string answer(Tunnel* tunnel, const Request& request, const std::string& segments);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Tunnel>> tunnels_;
  std::vector<int> ready_streams_;
  std::vector<Request> requests_;
  LoopbackAcceptor acceptor_;  // last: its threads start once every other member is made
};

}  // namespace engine_test
