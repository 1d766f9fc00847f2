#include "messaging/PubNubRequest.h"

#include "http/HttpClient.h"

namespace messaging {

std::shared_ptr<rest::http_request> pub_nub_request(rest::http_client& client, const std::string& uri) {
  // Only the origin is parsed into the URL: the request line comes from prepare, as written.
  const auto separator = uri.find("://");
  const auto end = separator == std::string::npos ? separator : uri.find_first_of("/?", separator + 3);
  auto request = client.get(rest::url::fromString(uri.substr(0, end)));
  request->prepare(uri);
  return request;
}

}  // namespace messaging
