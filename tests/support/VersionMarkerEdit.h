#pragma once
// Changes the version that a copy of a program of this build carries, in place, as a build of another
// version would carry it: the version marker (platform/VersionMarker.h) gets another text, or loses
// its key so that the file has no version at all.

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/VersionMarker.h"

namespace version_marker_edit {

// The position of the file's marker (not the key's literal in the reader's own code).
inline std::size_t findMarker(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  std::size_t at = bytes.find(platform::kVersionMarkerKey);
  while (at != std::string::npos && bytes[at + platform::kVersionMarkerKeySize] == '\0')
    at = bytes.find(platform::kVersionMarkerKey, at + 1);
  if (at == std::string::npos) throw std::runtime_error(path + " holds no version marker");
  return at;
}

// Writes `bytes` over the file's bytes at `at`, leaving the rest as it is.
inline void overwrite(const std::string& path, std::size_t at, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace version_marker_edit

// Writes `version` ("5.12.3.400") into the marker slot of the program file `path`. Throws
// std::runtime_error when the file holds no marker or cannot be written.
inline void giveVersion(const std::string& path, const std::string& version) {
  std::string slot = version;
  slot.resize(platform::kVersionMarkerSlotSize, '\0');
  version_marker_edit::overwrite(path, version_marker_edit::findMarker(path) + platform::kVersionMarkerKeySize, slot);
}

// Spoils the marker's key, so that the file reads as one without a version.
inline void removeVersion(const std::string& path) {
  version_marker_edit::overwrite(path, version_marker_edit::findMarker(path), "X");
}
