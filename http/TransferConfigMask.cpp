#include "http/TransferConfigMask.h"

#include "config/SecretMask.h"
#include "http/HttpHeaders.h"
#include "http/RestLogMask.h"

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool TransferConfigMask::isSecretName(const std::string& name) {
  if (rest::isSecretName(name)) return true;
  const std::string lower = rest::http_headers::lower(name);
  return lower == "iv" || endsWith(lower, "service_data") || endsWith(lower, "storage.config") ||
         endsWith(lower, "file_crypt_config");
}

std::string TransferConfigMask::mask(const std::string& text) {
  return config::maskSecretValuesDeep(text, &TransferConfigMask::isSecretName);
}
