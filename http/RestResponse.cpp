#include "http/RestResponse.h"

#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"

RestResponse::RestResponse(const std::shared_ptr<rest::http_response>& response) {
  if (!response) return;
  status_ = response->statusCode();
  body_ = status_ == -1 ? response->reasonPhrase() : response->body();
  if (auto headers = response->headers())
    headers->forEach([this](const std::string& name, const std::string& value) { headers_[name] = value; });
}
