#pragma once
// Hardware facts that describe the machine: a network adapter's address and the system volume's serial.

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

// The address of the first non-loopback AF_PACKET interface (getifaddrs order) with a non-zero
// six-byte address; empty when there is none or the interfaces cannot be read.
std::optional<std::array<std::uint8_t, 6>> firstAdapterMacAddress();

// The low 32 bits of statvfs("/").f_fsid; empty when statvfs fails.
std::optional<std::uint32_t> systemVolumeSerial();

}  // namespace platform
