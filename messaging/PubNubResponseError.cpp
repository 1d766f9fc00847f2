/*
 * Turns the outcome of a request into the error to report, from the reply's status or from a
 * caught exception. A null reply is folded into status -1, so both end in the no-connection
 * branch.
 */
#include "messaging/PubNubResponseError.h"

#include <string>

#include "http/HttpResponse.h"

namespace messaging {

std::optional<messaging_error> pub_nub_response_error(const std::shared_ptr<rest::http_response>& response) {
  const std::int32_t status = response ? response->statusCode() : -1;
  if (status == 200) return std::nullopt;
  // Has to come before the branches below: they read the body through the response, which may be
  // null here.
  if (status == -1)
    return messaging_error{messaging_error::SERVICE_UNREACHABLE,
                           "Error connecting to messaging service, check network connection"};
  if (status == 403)
    return messaging_error{messaging_error::AUTHORIZATION_REFUSED, "Authorization error, check auth token" + response->body()};
  return messaging_error{messaging_error::OTHER_FAILURE, "Unexpected messaging service error: " + response->body()};
}

messaging_error pub_nub_exception_error(const std::exception& e) {
  return messaging_error{messaging_error::OTHER_FAILURE, std::string("Unexpected messaging service error: ") + e.what()};
}

}  // namespace messaging
