/*
 * Wraps zlib's streaming calls for both directions of a manifest. Each object holds one z_stream
 * for its whole life, so successive calls continue the same stream and must come in wire order.
 * Output is collected through a 16384-byte buffer. Failing to set up or compress throws, while bad
 * input from the peer is returned as an error text.
 */
#include "tests/engine/transfer_server/ManifestStream.h"

#include <stdexcept>

ManifestDeflater::ManifestDeflater() {
  if (deflateInit(&stream_, 4) != Z_OK) throw std::runtime_error("deflateInit failed");
}

ManifestDeflater::~ManifestDeflater() { deflateEnd(&stream_); }

std::string ManifestDeflater::compress(const std::string& records, int flush) {
  std::string out;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(records.data()));
  stream_.avail_in = static_cast<uInt>(records.size());
  for (;;) {
    unsigned char chunk[16384];
    stream_.next_out = chunk;
    stream_.avail_out = sizeof chunk;
    const int result = deflate(&stream_, flush);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream_.avail_out);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    // Spare room in the buffer means zlib has nothing more to give. A buffer filled exactly needs
    // another round, which may return Z_BUF_ERROR harmlessly.
    if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
  }
  return out;
}

ManifestInflater::ManifestInflater() {
  if (inflateInit(&stream_) != Z_OK) throw std::runtime_error("inflateInit failed");
}

ManifestInflater::~ManifestInflater() { inflateEnd(&stream_); }

bool ManifestInflater::inflate(const std::string& payload, std::string& out, std::string& error) {
  if (ended_) {
    // An empty payload after the stream's end is accepted; further bytes are not.
    if (payload.empty()) return true;
    error = "manifest bytes after the end of the zlib stream";
    return false;
  }
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream_.avail_in = static_cast<uInt>(payload.size());
  for (;;) {
    unsigned char chunk[16384];
    stream_.next_out = chunk;
    stream_.avail_out = sizeof chunk;
    const int result = ::inflate(&stream_, Z_SYNC_FLUSH);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream_.avail_out);
    if (result == Z_STREAM_END) {
      ended_ = true;
      if (stream_.avail_in != 0) {
        error = "manifest bytes after the end of the zlib stream";
        return false;
      }
      return true;
    }
    // No input and no progress just means that the next payload is needed.
    if (result == Z_BUF_ERROR && stream_.avail_in == 0) return true;
    if (result != Z_OK) {
      error = std::string("zlib inflate error ") + std::to_string(result) + (stream_.msg ? std::string(": ") + stream_.msg : "");
      return false;
    }
    if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
  }
}
