/*
 * Builds streamed requests whose method name and body arrive after construction. The constructors
 * create a stream_method and keep it as streamMethod_; setMethod and setContent pass later values
 * on to it. The proxy form sets up its own stream_method around an inner request, which still
 * supplies the target's address.
 */
#include "http/HttpStreamRequest.h"

#include "http/HttpConnectMethod.h"

namespace rest {

http_stream_request::http_stream_request(const rest::url& target, task_pool_ptr pool)
    : http_request(target, std::move(pool)) {
  // Must be set before setMethod or setContent, which use it unchecked.
  streamMethod_ = std::make_shared<stream_method>(headers_, requestLine_, target_);
  method_ = streamMethod_;
}

void http_stream_request::setMethod(const std::string& name) {
  methodName_ = name;
  buildRequestLine(name, target_.requestTarget());
  streamMethod_->setRequestLine(requestLine_);
}

void http_stream_request::setContent(body_function body) { streamMethod_->setContent(std::move(body)); }

http_stream_proxy_request::http_stream_proxy_request(std::shared_ptr<http_stream_request> inner, task_pool_ptr pool,
                                                     const std::shared_ptr<http_proxy>& proxy)
    : http_stream_request(std::move(pool)), inner_(std::move(inner)) {
  // The proxy becomes target_, while the host header and url() keep naming the inner request's
  // address.
  target_ = proxy->url;
  const rest::url& innerUrl = inner_->url();
  setHostHeader(innerUrl);
  if (innerUrl.isSecure()) {
    streamMethod_ = std::make_shared<stream_method>(headers_, requestLine_, innerUrl);
    // For a secure target method_ is the CONNECT method wrapping the streamed one; setMethod still
    // reaches the latter through streamMethod_.
    method_ = std::make_shared<http_connect_method>(headers_, proxy->url, streamMethod_);
  } else {
    streamMethod_ = std::make_shared<stream_method>(headers_, requestLine_, proxy->url);
    method_ = streamMethod_;
  }
}

const rest::url& http_stream_proxy_request::url() const { return inner_->url(); }

void http_stream_proxy_request::setMethod(const std::string& name) {
  methodName_ = name;
  rest::url innerUrl = inner_->url();
  buildRequestLine(name, innerUrl.encodedText());
  streamMethod_->setRequestLine(requestLine_);
}

}  // namespace rest
