#pragma once
// FileHeaderExtractor: a block of raw bytes of a file (for instance its header) as Base64 text, for the
// file metadata that the web page asks of files on the user's disk.
//
// extract(path, length, offset) opens the path as a narrow file name, reads up to `length` bytes from
// byte `offset` (a 64-bit position: offsets of 2 GiB and more are read where they are), and answers the
// standard Base64 text of the bytes read (Base64Codec::encode). Empty text when the file cannot be
// opened or read, when the offset is at or past the end, or for a length of 0. A length above
// kMaxLength throws std::length_error naming the limit, before any buffer is taken: the page chooses
// the length, so it never chooses the size of an allocation.
//
// Keeps no state between calls; one object serves any number of threads at once.
#include <cstdint>
#include <string>

#include "logging/Logger.h"

class FileHeaderExtractor {
 public:
  // 1 MiB: the most bytes one element may ask for.
  static constexpr std::uint64_t kMaxLength = 1024 * 1024;

  FileHeaderExtractor();
  virtual ~FileHeaderExtractor() = default;
  FileHeaderExtractor(const FileHeaderExtractor&) = delete;
  FileHeaderExtractor& operator=(const FileHeaderExtractor&) = delete;

  virtual std::string extract(const std::string& path, std::uint64_t length, std::uint64_t offset);

 private:
  LoggerPtr log_;
};
