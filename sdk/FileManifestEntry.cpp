/*
 * Builds manifest entries and compares them by value.
 */
#include "sdk/FileManifestEntry.h"

namespace Plx {

FileManifestEntry::FileManifestEntry(std::string name, std::string type, uint64_t size, uint64_t time,
                                     std::string status)
    : name(std::move(name)), type(std::move(type)), size(size), time(time), status(std::move(status)) {}

// Delegates with an empty status, so both constructors fill the fields in one place.
FileManifestEntry::FileManifestEntry(std::string name, std::string type, uint64_t size, uint64_t time)
    : FileManifestEntry(std::move(name), std::move(type), size, time, std::string()) {}

// Two entries that differ only in status are equal, so status changes go unnoticed here.
bool FileManifestEntry::operator==(const FileManifestEntry& other) const {
  return name == other.name && type == other.type && size == other.size && time == other.time;
}

}  // namespace Plx
