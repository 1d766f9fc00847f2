#pragma once
// The streamed requests (POST and PUT): the method name comes later from setMethod, the body from
// setContent. The request adds no framing header: the caller sets "content-length" (or another one).

#include <memory>

#include "http/ContentWriter.h"
#include "http/HttpRequest.h"
#include "http/StreamMethod.h"

namespace rest {

class http_stream_request : public http_request {
 public:
  http_stream_request(const rest::url& target, task_pool_ptr pool);

  // Sets the method name ("POST", "PUT") and builds the request line from it.
  virtual void setMethod(const std::string& name);
  // The body, written right after the headers.
  virtual void setContent(body_function body);

 protected:
  explicit http_stream_request(task_pool_ptr pool) : http_request(empty_tag{}, std::move(pool)) {}

  std::shared_ptr<stream_method> streamMethod_;
};

// A streamed request sent through a proxy: the absolute URL in the request line; for an https target
// through a CONNECT tunnel. Built anew for each call around a pooled streamed request.
class http_stream_proxy_request : public http_stream_request {
 public:
  http_stream_proxy_request(std::shared_ptr<http_stream_request> inner, task_pool_ptr pool,
                            const std::shared_ptr<http_proxy>& proxy);

  const rest::url& url() const override;
  void setMethod(const std::string& name) override;

 private:
  std::shared_ptr<http_stream_request> inner_;
};

}  // namespace rest
