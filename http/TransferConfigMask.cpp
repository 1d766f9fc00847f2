/*
 * Ties the general log-line masker to this class's own name rule by passing isSecretName as a
 * callback.
 */
#include "http/TransferConfigMask.h"

#include "config/LogLineMask.h"
#include "config/SecretProperties.h"

bool TransferConfigMask::isSecretName(const std::string& name) { return config::isSecretName(name); }

std::string TransferConfigMask::mask(const std::string& text) {
  return config::maskForLogLine(text, &TransferConfigMask::isSecretName);
}
