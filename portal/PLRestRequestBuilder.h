#pragma once
// PLRestRequestBuilder: the header object of every portal REST call, and the three session requests
// of a watched-folder subscription (token check, configuration, end of the token's session).
//
// Header object, read afresh each time (nothing cached):
//   "Authorization"  "Parcelon authToken=" + token (an empty token leaves nothing after "=")
//   "User-Agent"     "Tessarin Desktop App/" + getAppVersion() + " (" + OS version + " / " + bitness + ")"
//   "Accept"         "application/json"
// The session requests use PortalCall::sessionUrl, carry {"head": header object} and no body:
//   validateTokenRequest     "session/refresh"                      VALIDATE_TOKEN
//   readConfigurationRequest "app/config/" + encoded auto-delivery id READ_CONFIGURATION
//   invalidateTokenRequest   "auth/session"                         INVALIDATE_TOKEN
//
// Short-lived and unshared; no lock.
#include <memory>
#include <string>

#include <json/value.h>

#include "http/RestRequest.h"
#include "logging/Logger.h"

class OSConfigInterface;
class PLUserSubscription;

class PLRestRequestBuilder {
 public:
  static constexpr const char* AUTHORIZATION_PREFIX = "Parcelon authToken=";
  static constexpr const char* USER_AGENT_PREFIX = "Tessarin Desktop App/";

  // Reads the OS version and bitness through a WindowsConfigChecker.
  PLRestRequestBuilder();
  explicit PLRestRequestBuilder(std::shared_ptr<OSConfigInterface> osConfig);
  virtual ~PLRestRequestBuilder() = default;

  virtual RestRequest validateTokenRequest(const std::shared_ptr<PLUserSubscription>& subscription);
  virtual RestRequest readConfigurationRequest(const std::shared_ptr<PLUserSubscription>& subscription);
  virtual RestRequest invalidateTokenRequest(const std::shared_ptr<PLUserSubscription>& subscription);
  // {"head": makeHeaders(token)}.
  virtual Json::Value makeHead(const std::string& token);
  // The running program's version (three numbers), "1.0.0" when none can be read.
  virtual std::string getAppVersion();

  Json::Value makeHeaders(const std::string& token);

 private:
  RestRequest sessionRequest(const std::string& path, const std::string& token, RestCallType type);

  std::shared_ptr<OSConfigInterface> osConfig_;
  LoggerPtr log_;
};
