#pragma once
// The version marker: the text "TESSARIN_VERSION=<a.b.c.d>" that the build writes into every program
// and shared library (cmake/VersionMarker.cpp.in), in place of a version resource. It stands in a slot
// of fixed width, the version text padded with NUL bytes, so that the version of a copy of a program
// can be changed by overwriting the slot in place.
//
// A marker, as read: the key, then one to kVersionMarkerSlotSize characters of digits and ".", the
// first a digit, ended by a NUL byte, the end of the slot or the end of the file. The first such marker
// of a file counts. The key alone followed by a NUL (the literal in the reader's own code) is no marker.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char kVersionMarkerKey[] = "TESSARIN_VERSION=";
inline constexpr std::size_t kVersionMarkerKeySize = sizeof(kVersionMarkerKey) - 1;
// Room for four 16-bit numbers: "65535.65535.65535.65535".
inline constexpr std::size_t kVersionMarkerSlotSize = 23;

// Looks for the first marker in bytes that arrive in pieces: feed each piece in order, then finish.
// A marker cut across two pieces is found as in one.
class VersionMarkerSearch {
 public:
  // False once a marker is found (later pieces need not be fed).
  bool feed(std::string_view piece);
  // The version text of the first marker; empty when there is none.
  std::string finish();

 private:
  // Looks at the held bytes; `atEnd` when no more will come. Keeps only the tail that could still
  // start a marker.
  void scan(bool atEnd);

  std::string held_;
  std::string found_;
  bool done_ = false;
};

// The version text of the first marker in the file `path` ("5.12.3.400"); empty when the file cannot
// be read or holds no marker. Reads the file in pieces of `pieceSize` bytes, until the marker.
std::string readVersionMarker(const std::string& path, std::size_t pieceSize = 1 << 16);

}  // namespace platform
