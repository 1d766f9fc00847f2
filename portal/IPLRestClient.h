#pragma once
// The session calls of a watched-folder subscription to the portal (found in the ServiceContainer as
// IPLRestClient). Each returns the HTTP module's reply unchanged, never an empty reference; the
// caller judges the status (-1: no reply).
#include <memory>

#include "http/RestResponse.h"

class PLUserSubscription;

class IPLRestClient {
 public:
  virtual ~IPLRestClient() = default;
  // GET "session/refresh": 200 while the token is good, with the user's "emailAddress".
  virtual std::shared_ptr<RestResponse> validateToken(const std::shared_ptr<PLUserSubscription>& subscription) = 0;
  // GET "app/config/<auto-delivery id>": the portal subscription's JSON object.
  virtual std::shared_ptr<RestResponse> readConfiguration(const std::shared_ptr<PLUserSubscription>& subscription) = 0;
  // DELETE "auth/session": ends the token's session.
  virtual std::shared_ptr<RestResponse> invalidateToken(const std::shared_ptr<PLUserSubscription>& subscription) = 0;
};
