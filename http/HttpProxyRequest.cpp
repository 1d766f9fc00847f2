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

}  // namespace rest
