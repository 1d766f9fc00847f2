#pragma once
// The two compressed directions of the manifest as the test transfer server speaks them: a zlib
// stream (zlib wrapper, deflate level 4) whose bytes travel cut into element payloads of at most
// 63,996 bytes. The deflater is flushed with a sync flush after every batch of records, so the peer
// can act on them at once, and finished (Z_FINISH) at the end of the direction. One object per
// direction and manifest; not thread-safe.

#include <string>

#include <zlib.h>

class ManifestDeflater {
 public:
  ManifestDeflater();
  ~ManifestDeflater();
  ManifestDeflater(const ManifestDeflater&) = delete;
  ManifestDeflater& operator=(const ManifestDeflater&) = delete;

  // Compresses records; the result is what must be sent now (empty without a flush when zlib keeps
  // everything). flush is Z_NO_FLUSH, Z_SYNC_FLUSH or Z_FINISH.
  std::string compress(const std::string& records, int flush);

 private:
  z_stream stream_{};
};

class ManifestInflater {
 public:
  ManifestInflater();
  ~ManifestInflater();
  ManifestInflater(const ManifestInflater&) = delete;
  ManifestInflater& operator=(const ManifestInflater&) = delete;

  // Inflates one element payload and appends the records' bytes to `out`; false with a reason on a
  // zlib error or bytes after the end of the stream.
  bool inflate(const std::string& payload, std::string& out, std::string& error);
  bool ended() const { return ended_; }

 private:
  z_stream stream_{};
  bool ended_ = false;
};
