#pragma once
// The messaging_error of a request to the remote messaging service that did not succeed:
//   no reply, or status -1 (no connection)  type 0 "Error connecting to messaging service, check network connection"
//   status 403                              type 1 "Authorization error, check auth token" + the body
//   any other status but 200                type 3 "Unexpected messaging service error: " + the body
// and of an exception met while making or sending one: type 3 "Unexpected messaging service error: " +
// its text. The body is the service's own answer; a request URI (which may carry a token) is never
// part of an error.

#include <exception>
#include <memory>
#include <optional>

#include "messaging/MessagingError.h"

namespace rest {
class http_response;
}

namespace messaging {

// Nothing for status 200.
std::optional<messaging_error> pub_nub_response_error(const std::shared_ptr<rest::http_response>& response);
messaging_error pub_nub_exception_error(const std::exception& e);

}  // namespace messaging
