// The version marker search over file bytes: which bytes are a marker, and that cutting the bytes into
// pieces anywhere finds the same one.

#include <gtest/gtest.h>

#include <string>

#include "platform/VersionMarker.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string kKey = platform::kVersionMarkerKey;

std::string zeros(std::size_t count) { return std::string(count, '\0'); }

// Feeds the bytes piece by piece, stops once feed returns false, and takes the answer from finish
// either way. pieceSize must be above zero, or the loop never moves on; substr shortens the last
// piece.
std::string searchInPieces(const std::string& bytes, std::size_t pieceSize) {
  platform::VersionMarkerSearch search;
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
    if (!search.feed(std::string_view(bytes).substr(at, pieceSize))) break;
  return search.finish();
}

TEST(VersionMarker, FirstWellFormedMarkerInAnyPieces) {
  const struct {
    const char* what;
    std::string bytes;
    std::string found;
  } cases[] = {
      {"in a program", "\x7f" "ELF" + zeros(9) + kKey + "5.12.3.400" + zeros(13) + "tail", "5.12.3.400"},
      {"after the key's own literal", "x" + kKey + zeros(1) + "y" + kKey + "1.2.3.4" + zeros(16), "1.2.3.4"},
      {"the first of two", kKey + "2.0" + zeros(20) + kKey + "3.0" + zeros(20), "2.0"},
      {"after a cut key", "TESSARIN_" + kKey + "2.0" + zeros(1), "2.0"},
      {"filling the slot", kKey + "65535.65535.65535.65535" + "9", "65535.65535.65535.65535"},
      {"at the end of the file", "abc" + kKey + "7.0", "7.0"},
      {"no digits", kKey + "abc" + zeros(20), ""},
      {"a leading point", kKey + ".5" + zeros(21), ""},
      {"not ended by NUL", kKey + "1.2x" + zeros(19), ""},
      {"key without its =", "TESSARIN_VERSION 1.2.3.4" + zeros(20), ""},
      {"no key", "plain bytes", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    // Size 1 cuts between all neighbouring bytes, and the sizes from the full length on feed
    // everything at once. Empty bytes still get one pass, in which feed is not called.
    for (std::size_t piece = 1; piece <= c.bytes.size() + 1; ++piece)
      ASSERT_EQ(searchInPieces(c.bytes, piece), c.found) << c.what << ", pieces of " << piece;
  }
}

TEST(VersionMarker, ReadFromFiles) {
  EXPECT_EQ(platform::readVersionMarker("/proc/self/exe"), TESSARIN_VERSION_MARKER);
  TempFolder folder;
  EXPECT_EQ(platform::readVersionMarker(folder.file("missing")), "");
  EXPECT_EQ(platform::readVersionMarker(folder.path()), "") << "a folder";
  // The key starts 100000 bytes in, far past the 4096 given below, so that argument must not limit
  // how deep the search goes.
  const std::string file = folder.write("program", std::string(100000, 'x') + kKey + "4.3.2.1" + zeros(16));
  EXPECT_EQ(platform::readVersionMarker(file, 4096), "4.3.2.1");
}

}  // namespace
