#pragma once
// ApiTransferRequest: a transfer request of the web page (TransferRequest gives the document's rules
// and where the configuration comes from), with the session and the originator of the page message
// that asked for it. Its document always says "transferType" "API" and a "progressThrottle" of the
// configured "statistic-period-secs", whatever the page sent; a configured MTU then overrides the
// page's, a configured 0 leaves the page's in place.
//
// The job id is the engine property "com.tessarin.interactivetransfer.engine.jsId" as the request
// read it when it was made: the transfer's event handler reports under it, whatever is set later.

#include <string>

#include "portal/TransferRequest.h"

class ApiTransferRequest : public TransferRequest {
 public:
  static constexpr const char* JS_ID = "com.tessarin.interactivetransfer.engine.jsId";
  static constexpr const char* TYPE_API = "API";

  ApiTransferRequest(const std::string& originator, const std::string& session, const std::string& jsonText);
  ApiTransferRequest(const std::string& originator, const std::string& session, const std::string& jsonText,
                     const IJsonConfig& config);

  // "progressThrottle" = the decimal text of the configured "statistic-period-secs".
  void refreshProgressThrottle() override;

  // The page's id of the transfer (the message's originator).
  const std::string& getOriginator() const { return originator_; }
  // The id of the page's messaging session.
  const std::string& getSessionId() const { return sessionId_; }
  const std::string& getJsId() const { return jsId_; }

 private:
  void applyDefaults();

  std::string sessionId_;
  std::string originator_;
  std::string jsId_;
};
