#pragma once
// The GET, HEAD and DELETE requests: a request line built from the URL's request target and a method
// object over the request's own header map.

#include "http/HttpRequest.h"

namespace rest {

class http_get_request : public http_request {
 public:
  http_get_request(const rest::url& target, task_pool_ptr pool);
  // Takes a request target: the line becomes "GET " + target + " HTTP/1.1".
  void setRequestLine(const std::string& target) override;
};

class http_head_request : public http_request {
 public:
  http_head_request(const rest::url& target, task_pool_ptr pool);
  std::shared_ptr<http_method> newMethod(std::shared_ptr<http_headers> headers, const std::string& line,
                                         const rest::url& target) const override;
};

class http_delete_request : public http_request {
 public:
  http_delete_request(const rest::url& target, task_pool_ptr pool);
};

}  // namespace rest
