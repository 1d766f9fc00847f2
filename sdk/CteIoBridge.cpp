// The content-encryption I/O chain: the bridge and the table entries.

#include "sdk/CteIoBridge.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <stdexcept>

#include <openssl/evp.h>

#include "engine/platform/fs_flags.h"
#include "engine/platform/tecl_file_ops.h"

namespace tessarin {

namespace {

// Runs file content through a cipher chain on its way to or from the device, while path and
// descriptor work goes to the device directly. The table functions turn the context back into a
// bridge and call its method of the same name. open files a chain, a buffer and a position under
// the descriptor; read, write and seek look that record up, and close takes it out. The chain's
// counter has to match the file's place, which is why a filtered seek replaces the chain instead
// of adjusting it.
constexpr std::size_t kInitialBuffer = 65536;
constexpr int32_t kDigestPiece = 32768;  // as the file layer's digesting seek reads

cte_io_bridge* bridgeOf(void* context) {
  // The throw leaves the table entry itself, because bridgeOf runs before the bridge method and
  // its try block.
  if (context == nullptr) throw std::runtime_error("Client Context in the CTE IO adapter is null");
  return static_cast<cte_io_bridge*>(context);
}

int32_t tableOpen(void* context, const char* path, int32_t flags, ...) {
  cte_io_bridge* bridge = bridgeOf(context);
  int32_t mode = 0;
  // The variable argument is fetched only with the create bit, since reading one that the caller
  // did not pass is undefined behaviour. Otherwise mode stays 0.
  if ((flags & FS_O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, int32_t);
    va_end(arguments);
  }
  return bridge->open(path, flags, mode);
}

int32_t tableRead(void* context, int32_t fd, void* buffer, int32_t count) {
  return bridgeOf(context)->read(fd, buffer, count);
}

int32_t tableWrite(void* context, int32_t fd, const void* buffer, int32_t count) {
  return bridgeOf(context)->write(fd, buffer, count);
}

int32_t tableStat(void* context, const char* path, fs_stat_record* record) {
  return bridgeOf(context)->stat(path, record);
}

int32_t tableTruncate(void* context, int32_t fd, double size) { return bridgeOf(context)->truncate(fd, size); }

int32_t tableClose(void* context, int32_t fd) { return bridgeOf(context)->close(fd); }

double tableSeek(void* context, int32_t fd, double offset, EVP_MD_CTX* digest) {
  return bridgeOf(context)->seek(fd, offset, digest);
}

}  // namespace

cte_io_bridge::cte_io_bridge(std::shared_ptr<cte_io_device> device, chain_maker makeChain)
    : device_(std::move(device)), makeChain_(std::move(makeChain)) {}

// Folds "no maker", "maker gave null" and "chain without filters" into one null result, so callers
// need a single test for pass-through. An exception from the maker goes on to the caller.
std::shared_ptr<crypto::filter> cte_io_bridge::newChain() const {
  if (!makeChain_) return nullptr;
  std::shared_ptr<crypto::filter> chain = makeChain_();
  if (chain && chain->filter_count() == 0) return nullptr;
  return chain;
}

// The returned pointer shares ownership, so a record in use outlives its removal from the map and
// the lock need not be held during file work.
std::shared_ptr<cte_io_bridge::open_file> cte_io_bridge::find(int32_t fd) {
  std::lock_guard<std::mutex> lock(filesMutex_);
  const auto found = files_.find(fd);
  return found == files_.end() ? nullptr : found->second;
}

std::uint8_t* cte_io_bridge::workBuffer(open_file& file, int32_t count) {
  // Room for one more block than the request, as the cipher interface asks.
  const std::size_t needed = static_cast<std::size_t>(count) + 16;
  // The buffer grows and is not shrunk here: a request of 1000 gives 65536 bytes, one of 65536
  // needs 65552 and gets exactly that. Growing may move the storage, so a pointer from an earlier
  // call must not be kept.
  if (file.buffer.size() < needed) file.buffer.resize(std::max(needed, kInitialBuffer));
  return file.buffer.data();
}

int32_t cte_io_bridge::open(const char* path, int32_t flags, int32_t mode) {
  auto file = std::make_shared<open_file>();
  file->chain = newChain();  // before the open: a chain that cannot be made opens nothing
  const int32_t fd = device_->open(path, flags, mode);
  if (fd < 0) return fd;
  // The lock is taken only after the device call, so a slow open does not hold up other
  // descriptors. A failed open has stored nothing.
  std::lock_guard<std::mutex> lock(filesMutex_);
  files_[fd] = std::move(file);
  return fd;
}

// With a chain, raw bytes land in the work buffer and the chain writes its output to the caller's
// buffer. Without one, or with a count of zero, the device gets the caller's buffer directly.
int32_t cte_io_bridge::read(int32_t fd, void* buffer, int32_t count) {
  try {
    const std::shared_ptr<open_file> file = find(fd);
    const auto started = std::chrono::steady_clock::now();
    int32_t result;
    if (file && file->chain && count > 0) {
      std::uint8_t* work = workBuffer(*file, count);
      const int32_t n = device_->read(fd, work, count);
      if (n < 0) return -1;
      // At the end of the file the chain is left alone, so its counter does not move.
      result = n == 0 ? 0 : file->chain->process(static_cast<std::uint8_t*>(buffer), work, n);
      if (result != n) return -1;  // counter mode gives exactly what it gets
    } else {
      result = device_->read(fd, buffer, count);
      if (result < 0) return -1;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    readTime_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    if (file) file->position += result;
    return result;
  } catch (const std::exception&) {
    return -1;
  }
}

// The caller's buffer is const, so the chain's output goes to the work buffer and the device is
// fed from there.
int32_t cte_io_bridge::write(int32_t fd, const void* buffer, int32_t count) {
  try {
    const std::shared_ptr<open_file> file = find(fd);
    const std::uint8_t* data = static_cast<const std::uint8_t*>(buffer);
    int32_t length = count;
    if (file && file->chain && count > 0) {
      std::uint8_t* work = workBuffer(*file, count);
      length = file->chain->process(work, data, count);
      data = work;
    }
    // The cipher has moved past these bytes: all of them reach the file, or the file fails.
    int32_t written = 0;
    // If a request of 100 is taken as 60, the next round sends the remaining 40. A result of 0
    // counts as failure, which also keeps the loop from spinning.
    while (written < length) {
      const int32_t n = device_->write(fd, data + written, length - written);
      if (n <= 0) return -1;
      written += n;
    }
    if (file) file->position += written;
    return file && file->chain ? count : written;
  } catch (const std::exception&) {
    return -1;
  }
}

int32_t cte_io_bridge::stat(const char* path, fs_stat_record* record) { return device_->stat(path, record); }

int32_t cte_io_bridge::truncate(int32_t fd, double size) {
  const int32_t result = device_->truncate(fd, size);
  const std::shared_ptr<open_file> file = find(fd);
  if (result >= 0 && file) file->position = size;  // the file layer leaves the file there
  return result;
}

int32_t cte_io_bridge::close(int32_t fd) {
  std::shared_ptr<open_file> file;
  {
    // The record leaves the map before the device closes the descriptor. Once closed, the number
    // may be given to a new open, and erasing later could remove that file's record.
    std::lock_guard<std::mutex> lock(filesMutex_);
    const auto found = files_.find(fd);
    if (found != files_.end()) {
      file = std::move(found->second);
      files_.erase(found);
    }
  }
  int32_t tail = 0;
  try {
    // finish gets a buffer even for a count of 0, as workBuffer adds 16 bytes of room. Output here
    // is not written to the file, so a positive tail turns the close into a failure.
    if (file && file->chain) tail = file->chain->finish(workBuffer(*file, 0));
  } catch (const std::exception&) {
    tail = 1;
  }
  const int32_t result = device_->close(fd);
  return tail > 0 ? -1 : result;
}

double cte_io_bridge::seek(int32_t fd, double offset, EVP_MD_CTX* digest) {
  try {
    const std::shared_ptr<open_file> file = find(fd);
    if (!file || !file->chain) {
      const double reached = device_->seek(fd, offset, digest);
      if (file && reached >= 0) file->position = reached;
      return reached;
    }
    // Written as a negated comparison so that NaN is refused too. Infinity must also stop here,
    // because the offset is later converted to an integer.
    if (!(offset >= 0) || !std::isfinite(offset)) return -1.0;
    if (digest != nullptr && offset > file->position) {
      // Forward through the chain, digesting what it gives: the bytes as the peer holds them.
      std::vector<std::uint8_t> piece(kDigestPiece);
      while (file->position < offset) {
        const double left = offset - file->position;
        // From position 10000 to offset 80000 the pieces are 32768, 32768 and 4464 bytes. read
        // advances position, which drives the loop.
        const int32_t want = left < static_cast<double>(kDigestPiece) ? static_cast<int32_t>(left) : kDigestPiece;
        const int32_t n = read(fd, piece.data(), want);
        if (n < 0) return -1.0;
        if (n == 0) break;  // the end of the file: seek to the offset below
        if (EVP_DigestUpdate(digest, piece.data(), static_cast<std::size_t>(n)) != 1) return -1.0;
      }
      if (file->position == offset) return offset;
    }
    // The device moves first and the chain follows the offset it reports. If the device fails, the
    // old position and chain stay in place.
    const double reached = device_->seek(fd, offset, nullptr);
    if (reached < 0) return reached;
    file->position = reached;
    // A fresh chain at the initial counter, moved to where the file now stands.
    std::shared_ptr<crypto::filter> chain = newChain();
    chain->seek(static_cast<std::uint64_t>(reached));
    file->chain = std::move(chain);
    return reached;
  } catch (const std::exception&) {
    return -1.0;
  }
}

void cte_io_bridge::fillTable(tecl_file_ops* table) {
  // Stored as a plain cte_io_bridge pointer, because bridgeOf casts it back to exactly that type.
  // The table does not own it.
  table->context = this;
  table->open = tableOpen;
  table->read = tableRead;
  table->write = tableWrite;
  table->stat = tableStat;
  table->truncate = tableTruncate;
  table->close = tableClose;
  table->seek = tableSeek;
}

}  // namespace tessarin
