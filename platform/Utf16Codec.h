#pragma once
// UTF-8 <-> UTF-16 conversion. Each malformed UTF-8 sequence and each unpaired surrogate becomes U+FFFD,
// so well-formed text round-trips exactly and malformed text never fails.

#include <string>

namespace platform {

std::u16string utf8ToUtf16(const std::string& utf8);
std::string utf16ToUtf8(const std::u16string& utf16);
// True when text is well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing above
// U+10FFFF): exactly the texts that utf8ToUtf16 converts without a U+FFFD of its own.
bool isWellFormedUtf8(const std::string& text);

}  // namespace platform
