/*
 * Compares a member name with two fixed spellings.
 */
#include "config/SecretMask.h"

namespace config {

// Case-sensitive, whole-name match: "Token" and "access_token" give false.
bool isSecretKey(const std::string& key) { return key == "tokens" || key == "token"; }

}  // namespace config
