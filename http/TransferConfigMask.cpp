#include "http/TransferConfigMask.h"

#include "config/SecretMask.h"
#include "config/SecretProperties.h"
#include "http/HttpHeaders.h"
#include "http/RestLogMask.h"

bool TransferConfigMask::isSecretName(const std::string& name) {
  const std::string lower = rest::http_headers::lower(name);
  return rest::isSecretName(name) || config::endsWithSecretProperty(name) || lower == "iv" || lower == "symmetrickey";
}

std::string TransferConfigMask::mask(const std::string& text) {
  return config::maskSecretValuesDeep(text, &TransferConfigMask::isSecretName);
}
