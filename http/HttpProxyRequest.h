#pragma once
// rest::http_proxy_request: a GET, HEAD or DELETE request sent through a proxy. The request line
// carries the absolute URL; an https target is reached through a CONNECT tunnel. The caller fills in
// the inner request's headers through headers(), as if it were sent directly.

#include <memory>

#include "http/HttpRequest.h"

namespace rest {

class http_proxy_request : public http_request {
 public:
  http_proxy_request(const std::shared_ptr<http_proxy>& proxy, std::shared_ptr<http_request> inner,
                     task_pool_ptr pool);

  std::shared_ptr<http_headers> headers() override;
  const rest::url& url() const override;
  void setRequestLine(const std::string& line) override;
  // The request line keeps the absolute form, through a tunnel too.
  void prepare(const std::string& target) override;

  const std::shared_ptr<http_request>& inner() const { return inner_; }

 private:
  std::shared_ptr<http_request> inner_;
};

}  // namespace rest
