#include "http/RestResponse.h"

#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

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

RestResponse::RestResponse(const std::shared_ptr<rest::http_response>& response, const BodyReceiver& receiver) {
  if (!receiver || !response || response->statusCode() == -1) {
    *this = RestResponse(response);
    return;
  }
  status_ = response->statusCode();
  const bool success = status_ >= 200 && status_ <= 299;
  if (response->hasBody()) {
    std::vector<char> piece(receiverPieceBytes);
    for (;;) {
      const std::size_t got = response->read(piece.data(), piece.size());
      if (got == 0) break;
      if (!success) {
        body_.append(piece.data(), std::min(got, errorBodyBytes - std::min(errorBodyBytes, body_.size())));
      } else if (!receiver(piece.data(), got)) {
        throw std::runtime_error("the receiver of the response body refused it");
      }
    }
  }
  if (auto headers = response->headers())
    headers->forEach([this](const std::string& name, const std::string& value) { headers_[name] = value; });
}
