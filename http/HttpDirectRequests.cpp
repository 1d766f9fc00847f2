/*
 * Builds the GET, HEAD and DELETE requests, each constructor passing its verb to the shared
 * buildDirect.
 */
#include "http/HttpDirectRequests.h"

namespace rest {

http_get_request::http_get_request(const rest::url& target, task_pool_ptr pool) : http_request(target, std::move(pool)) {
  buildDirect("GET");
}

void http_get_request::setRequestLine(const std::string& target) {
  buildRequestLine(methodName_, target);
  // The method object keeps its own copy of the line, so an existing one must be given the new
  // text.
  if (method_) method_->setRequestLine(requestLine_);
}

http_head_request::http_head_request(const rest::url& target, task_pool_ptr pool)
    : http_request(target, std::move(pool)) {
  // Called in the constructor body, where virtual calls already reach this class's newMethod.
  buildDirect("HEAD");
}

std::shared_ptr<http_method> http_head_request::newMethod(std::shared_ptr<http_headers> headers,
                                                          const std::string& line, const rest::url& target) const {
  return std::make_shared<head_method>(std::move(headers), line, target);
}

http_delete_request::http_delete_request(const rest::url& target, task_pool_ptr pool)
    : http_request(target, std::move(pool)) {
  buildDirect("DELETE");
}

}  // namespace rest
