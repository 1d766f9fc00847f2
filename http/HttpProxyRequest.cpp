#include "http/HttpProxyRequest.h"

#include "http/HttpConnectMethod.h"

namespace rest {

http_proxy_request::http_proxy_request(const std::shared_ptr<http_proxy>& proxy, std::shared_ptr<http_request> inner,
                                       task_pool_ptr pool)
    : http_request(proxy->url, std::move(pool)), inner_(std::move(inner)) {
  rest::url innerUrl = inner_->url();
  buildRequestLine(inner_->methodName(), innerUrl.encodedText());
  setHostHeader(innerUrl);
  methodName_ = inner_->methodName();
  if (innerUrl.isSecure())
    method_ = std::make_shared<http_connect_method>(headers_, proxy->url, inner_->method(), &requestLine_);
  else
    method_ = inner_->newMethod(inner_->headers(), requestLine_, proxy->url);
}

std::shared_ptr<http_headers> http_proxy_request::headers() { return inner_->headers(); }

const rest::url& http_proxy_request::url() const { return inner_->url(); }

void http_proxy_request::setRequestLine(const std::string& line) { inner_->setRequestLine(line); }

void http_proxy_request::prepare(const std::string& target) {
  const std::string resource = preparedResource(target);
  const rest::url& innerUrl = url();
  // The form the constructor writes: the port always, then the target's own path and query.
  const std::string absolute = (innerUrl.isSecure() ? std::string("https") : innerUrl.scheme()) + "://" +
                               innerUrl.host() + ":" + std::to_string(innerUrl.port()) + resource;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  buildRequestLine(methodName_, absolute);
  // Through a tunnel the connect method hands the line on to the inner method.
  if (method_) method_->setRequestLine(requestLine_);
}

}  // namespace rest
