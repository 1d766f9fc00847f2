#pragma once
// pub_nub_request: a GET request of the client's pool for a URI of the remote messaging service: bound
// to the URI's origin (scheme, host, port) and aimed at the URI itself (rest::http_request::prepare),
// so that its path and query go out exactly as the URI writers encoded them. Later URIs of the same
// origin re-aim the request with prepare and keep its connection. Throws what url::fromString and
// prepare throw.

#include <memory>
#include <string>

namespace rest {
class http_client;
class http_request;
}  // namespace rest

namespace messaging {

std::shared_ptr<rest::http_request> pub_nub_request(rest::http_client& client, const std::string& uri);

}  // namespace messaging
