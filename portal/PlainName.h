#pragma once
// Texts from the page or the portal that become one component of a local path: a transfer id in the
// name of a manifest copy, an auto-delivery id in the name of a subscription's exclusion list. Only
// names of letters, digits, ".", "_" and "-" are taken, so that no such text can name another folder,
// a device or a hidden file, whatever the file system.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>

namespace portal {

// The longest auto-delivery id (and transfer id) that is taken.
constexpr std::size_t kMaxPlainIdLength = 128;

// [A-Za-z0-9._-]{1,maxLength}, and neither "." nor "..".
bool isPlainName(const std::string& name, std::size_t maxLength);

// An auto-delivery id that may name a file: [A-Za-z0-9._-]{1,128}, not starting with ".".
bool isValidAutoDeliveryId(const std::string& id);

}  // namespace portal
