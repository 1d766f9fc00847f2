/*
 * Leaves the conversion to the platform codec and stores its result unchanged.
 */
#include "common/MultiByteString.h"

#include "platform/Utf16Codec.h"

namespace fileops {

MultiByteString::MultiByteString(const std::string& utf8) : text_(platform::utf8ToUtf16(utf8)) {}

}  // namespace fileops
