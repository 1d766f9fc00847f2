#pragma once
// The test transfer server's view of its root folder: names from the peer turned into paths inside
// the root, and the SHA-1 end-block digests of file ranges.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace localfiles {

// The name as a relative path of '/'-joined components ('\' counts as '/', empty and "." components
// dropped), or nothing when a component is "..". An absolute name (a leading '/' or '\', or a drive
// letter and colon) is nothing unless `fromRoot`, which takes it as relative to the root instead.
std::optional<std::string> relativeName(const std::string& name, bool fromRoot);

// SHA-1 of `length` bytes of the file from `start`, or nothing when they cannot all be read.
std::optional<std::array<std::uint8_t, 20>> sha1OfRange(const std::string& path, std::uint64_t start,
                                                        std::uint64_t length);

// Creates the folder and its missing parents (mode 0700); false when that fails.
bool makeFolders(const std::string& path);

}  // namespace localfiles
