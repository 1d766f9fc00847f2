#pragma once
// The result of one REST call: the HTTP status, the body and the response headers, or status -1 with
// the failure text as body when no HTTP answer came. Shared between the HTTP module and its caller.

#include <cstdint>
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
