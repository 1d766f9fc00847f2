/*
 * Finds the version text in a stream of bytes without keeping the whole stream. readVersionMarker
 * feeds it block by block; feed joins each block to the tail held from before, and scan either
 * settles on a marker or trims that tail. Once done_ is set it stays set, so one search object
 * serves one stream.
 */
#include "platform/VersionMarker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

bool isVersionCharacter(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

bool VersionMarkerSearch::feed(std::string_view piece) {
  if (done_) return false;
  held_.append(piece.data(), piece.size());
  scan(false);
  return !done_;
}

std::string VersionMarkerSearch::finish() {
  if (!done_) scan(true);
  done_ = true;
  held_.clear();
  return found_;
}

void VersionMarkerSearch::scan(bool atEnd) {
  const std::string_view bytes(held_);
  const std::string_view key(kVersionMarkerKey, kVersionMarkerKeySize);
  std::size_t at = bytes.find(key);
  for (; at != std::string_view::npos; at = bytes.find(key, at + 1)) {
    const std::size_t start = at + kVersionMarkerKeySize;
    const std::size_t available = bytes.size() - start;
    // The text could go on in the next piece: "5.1" at the end of this one may turn out to be
    // "5.12".
    if (available < kVersionMarkerSlotSize && !atEnd) {
      held_.erase(0, at);  // undecided until more bytes come
      return;
    }
    const std::size_t room = available < kVersionMarkerSlotSize ? available : kVersionMarkerSlotSize;
    std::size_t length = 0;
    while (length < room && isVersionCharacter(bytes[start + length])) ++length;
    // Checking length against room first keeps the index inside the held bytes.
    const bool ended = length == room || bytes[start + length] == '\0';
    if (length > 0 && bytes[start] != '.' && ended) {
      found_.assign(bytes.substr(start, length));
      done_ = true;
      held_.clear();
      // A key without a valid version behind it is passed over, and the search resumes one byte
      // after its start.
      return;
    }
  }
  // Only the start of a key can still be of use.
  if (held_.size() >= kVersionMarkerKeySize) held_.erase(0, held_.size() - (kVersionMarkerKeySize - 1));
}

std::string readVersionMarker(const std::string& path, std::size_t pieceSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  VersionMarkerSearch search;
  std::vector<char> buffer(pieceSize > 0 ? pieceSize : 1);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return {};
    }
    if (got == 0 || !search.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
  }
  ::close(fd);
  return search.finish();
}

}  // namespace platform
