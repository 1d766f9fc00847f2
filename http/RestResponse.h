#pragma once
// The result of one REST call: the HTTP status, the body and the response headers, or status -1 with
// the failure text as body when no HTTP answer came. Shared between the HTTP module and its caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace rest {
class http_response;
}

class RestResponse {
 public:
  // Status -1, empty body, no header.
  RestResponse() = default;
  // From an answer of the HTTP client: its status, its headers (a repeated name keeps its last value)
  // and its whole body, or the error text (reason phrase) of an attempt without answer (status -1).
  // An empty reference gives the empty result.
  explicit RestResponse(const std::shared_ptr<rest::http_response>& response);
  // The same, except that the body of a 200 to 299 answer goes to `receiver` in pieces of at most
  // receiverPieceBytes and the result's body stays empty. A receiver that returns false throws
  // std::runtime_error "the receiver of the response body refused it"; the reader's errors (a body cut
  // short or too long) pass through, as from the constructor above. Of any other answer's body only
  // the first errorBodyBytes are kept (the rest is read and dropped): a call that streams a large body
  // never holds a large error text either.
  using BodyReceiver = std::function<bool(const char* data, std::size_t size)>;
  static constexpr std::size_t receiverPieceBytes = 256 * 1024;
  static constexpr std::size_t errorBodyBytes = 64 * 1024;
  RestResponse(const std::shared_ptr<rest::http_response>& response, const BodyReceiver& receiver);
  virtual ~RestResponse() = default;

  std::int32_t getStatusCode() const { return status_; }
  std::string getBody() const { return body_; }
  // The body in place, for callers that must not copy a large one.
  const std::string& body() const noexcept { return body_; }
  std::map<std::string, std::string> getHeaders() const { return headers_; }
  void setStatusCode(std::int32_t status) { status_ = status; }
  void setBody(const std::string& body) { body_ = body; }
  void setHeaders(const std::map<std::string, std::string>& headers) { headers_ = headers; }

 private:
  std::string body_;
  std::int32_t status_ = -1;
  std::map<std::string, std::string> headers_;
};
