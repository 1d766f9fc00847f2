/*
 * The base class reads from the stream first; only then can the stream constructor drop the body.
 */
#include "http/HttpHeadResponse.h"

namespace rest {

http_head_response::http_head_response(stream_ptr stream) : http_response(std::move(stream)) { dropBody(); }

http_head_response::http_head_response(stream_ptr stream, const std::string& text)
    : http_response(std::move(stream), text) {}

http_head_response::~http_head_response() = default;

}  // namespace rest
