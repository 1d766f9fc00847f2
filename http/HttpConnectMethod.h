#pragma once
// rest::http_connect_method: opens a tunnel through a proxy with CONNECT, upgrades it to TLS for the
// target host and lets the inner method send its request through it.

#include <memory>
#include <string>

#include "http/HttpMethod.h"

namespace rest {

class http_connect_method : public http_method {
 public:
  // `headers` is the proxy request's own map (its "host" entry goes into the CONNECT request),
  // `proxy` the proxy's URL; the tunnel leads to the inner method's target host and port. When
  // `absoluteLine` is given it becomes the inner method's request line.
  http_connect_method(std::shared_ptr<http_headers> headers, const url& proxy, std::shared_ptr<http_method> inner,
                      const std::string* absoluteLine = nullptr);

  void cancel() override;
  void setRequestLine(const std::string& line) override;
  void execute() override;

  // "CONNECT host:port HTTP/1.1" for the inner target; the port is always written.
  std::string buildConnectLine() const;
  const std::shared_ptr<http_method>& inner() const { return inner_; }

 private:
  // Connects to the proxy and asks for the tunnel; false when the proxy refused (the answer has been
  // delivered as the attempt's response).
  bool openTunnel(const std::shared_ptr<net::tcp_iostream>& conn);
  void onTunnelRefused(const std::shared_ptr<http_response>& response);

  std::shared_ptr<http_method> inner_;
  std::shared_ptr<logger::logger> tunnelLog_;
};

}  // namespace rest
