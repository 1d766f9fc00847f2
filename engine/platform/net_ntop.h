#pragma once
// Text form of a numeric address, the counterpart of net_pton (net_pton.h).
//
// IPv4: four decimal numbers with dots. IPv6: eight groups of lower-case hexadecimal without leading
// zeros, separated by colons; the longest run of at least two zero groups is written "::" (the first
// of equal runs); an address whose first six groups are zero ("::a.b.c.d") or that is IPv4-mapped
// ("::ffff:a.b.c.d") ends in the dotted IPv4 form.
//
// Pure function apart from the last error, safe on any thread.

#include <cstddef>
#include <cstdint>

// Longest text net_ntop writes, with its NUL ("ffff:...:255.255.255.255").
constexpr size_t NET_NTOP_MAX = 46;

// Writes the text of address (4 bytes for family 2, 16 for family 23, network order) into text and
// returns text. Null with the runtime-kind last error 102 (address family not supported) for another
// family, or 28 (no space) when the text and its NUL do not fit in size bytes.
char* net_ntop(int32_t family, const void* address, char* text, size_t size);
