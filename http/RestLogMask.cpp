#include "http/RestLogMask.h"

#include "config/LogLineMask.h"
#include "config/SecretProperties.h"
#include "config/UrlMask.h"

namespace rest {

bool isSecretName(const std::string& name) { return config::isSecretName(name); }

std::string maskUrlCredentials(const std::string& url) { return config::maskUrlCredentials(url); }

std::string maskUrl(const std::string& url) { return config::maskUrl(url, isSecretName); }

std::string maskBody(const std::string& body) { return config::maskForLogLine(body, isSecretName); }

std::string maskValue(const Json::Value& value) { return config::maskValueForLogLine(value, isSecretName); }

}  // namespace rest
