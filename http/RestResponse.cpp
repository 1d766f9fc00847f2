#include "http/RestResponse.h"

#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"

RestResponse::RestResponse(const std::shared_ptr<rest::http_response>& response) {
  if (!response) return;
  status_ = response->statusCode();
  // Two statements, not a conditional: with a const reference on one side its result is a const
  // string, which would be copied into body_ instead of moved.
  if (status_ == -1) {
    body_ = response->reasonPhrase();
  } else {
    body_ = response->body();
  }
  if (auto headers = response->headers())
    headers->forEach([this](const std::string& name, const std::string& value) { headers_[name] = value; });
}
