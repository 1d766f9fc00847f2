/*
 * Decides by an allow-list of characters whether an outside text may stand as one path component.
 */
#include "portal/PlainName.h"

namespace portal {

bool isPlainName(const std::string& name, std::size_t maxLength) {
  if (name.empty() || name.size() > maxLength || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // Bytes of multi-byte UTF-8 characters match none of these ranges.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// isPlainName has already refused the empty text when id[0] is read.
bool isValidAutoDeliveryId(const std::string& id) { return isPlainName(id, kMaxPlainIdLength) && id[0] != '.'; }

}  // namespace portal
