/*
 * Converts UTF-16 text once; getString then copies the stored result.
 */
#include "common/Utf8String.h"

#include "platform/Utf16Codec.h"

namespace fileops {

Utf8String::Utf8String(const std::u16string& wide) : text_(platform::utf16ToUtf8(wide)) {}

}  // namespace fileops
