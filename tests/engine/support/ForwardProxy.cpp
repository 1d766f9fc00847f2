// The test forward proxy.
#include "tests/engine/support/ForwardProxy.h"

#include <sys/socket.h>

#include <cstdlib>

#include "tests/engine/support/HttpWire.h"

namespace engine_test {

ForwardProxy::ForwardProxy() : acceptor_([this](int client) { serve(client); }) {}

ForwardProxy::~ForwardProxy() { acceptor_.stop(); }

int ForwardProxy::client_connections() const { return acceptor_.accepted(); }

int ForwardProxy::relayed_requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return relayed_;
}

std::vector<std::string> ForwardProxy::request_lines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

// Runs on the connection's own thread and handles one request at a time: read, check the target,
// forward, wait for the response, relay it. Any failure ends the loop and with it the connection.
void ForwardProxy::serve(int client) {
  HttpConnection from_client(client);
  int upstream = -1;
  HttpConnection* to_server = nullptr;
  HttpConnection server_side(-1);
  HttpMessage request;
  while (from_client.read_message(&request)) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Recorded before the target is checked, so refused requests show up in request_lines() but
      // not in relayed_requests().
      lines_.push_back(request.start_line);
    }
    // "METHOD http://host:port/path VERSION"
    const size_t space = request.start_line.find(' ');
    const size_t last = request.start_line.rfind(' ');
    const std::string method = request.start_line.substr(0, space);
    const std::string target = space == std::string::npos ? "" : request.start_line.substr(space + 1, last - space - 1);
    const std::string version = request.start_line.substr(last + 1);
    const std::string scheme = "http://";
    bool allowed = target.rfind(scheme, 0) == 0;
    std::string host;
    int port = 0;
    std::string path = "/";
    if (allowed) {
      // Without a slash the length wraps to a huge count, which substr cuts to the rest of the
      // text, and the path stays "/".
      const size_t slash = target.find('/', scheme.size());
      const std::string authority = target.substr(scheme.size(), slash - scheme.size());
      if (slash != std::string::npos) path = target.substr(slash);
      const size_t colon = authority.rfind(':');
      host = authority.substr(0, colon);
      port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
      allowed = host == "127.0.0.1" || host == "localhost";
    }
    if (!allowed) {
      from_client.write_all("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    // The first allowed request picks the port for the whole client connection; later requests
    // reuse this socket.
    if (upstream < 0) {
      upstream = connect_loopback(port);
      if (upstream < 0) {
        from_client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      // The acceptor now owns the descriptor and closes it after joining the threads, so this
      // function only shuts it down.
      acceptor_.track(upstream);
      server_side = HttpConnection(upstream);
      to_server = &server_side;
    }
    // The example above goes upstream as "GET /a HTTP/1.1". Lines end in a bare LF here, while
    // responses go back with CR LF.
    std::string forwarded = method + " " + path + " " + version + "\n";
    for (const auto& line : request.header_lines) forwarded += line + "\n";
    forwarded += "\n" + request.body;
    HttpMessage response;
    if (!to_server->write_all(forwarded) || !to_server->read_message(&response)) break;
    std::string relayed = response.start_line + "\r\n";
    for (const auto& line : response.header_lines) relayed += line + "\r\n";
    relayed += "\r\n" + response.body;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Counted before the response is written, so a client that has its response also finds it in
      // the count.
      ++relayed_;
    }
    if (!from_client.write_all(relayed)) break;
  }
  ::shutdown(client, SHUT_RDWR);
  if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace engine_test
