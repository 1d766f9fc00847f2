#pragma once
// The answer to a HEAD request: the head only; any content-length describes a body that is not sent.

#include "http/HttpResponse.h"

namespace rest {

class http_head_response : public http_response {
 public:
  explicit http_head_response(stream_ptr stream);
  http_head_response(stream_ptr stream, const std::string& text);
  ~http_head_response() override;
};

}  // namespace rest
