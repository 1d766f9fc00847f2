#pragma once
// The content-encryption I/O chain: the file-operations table that the engine adapter installs on
// every engine session. Its entries forward to a cte_io_bridge, which passes file content through a
// chain of crypto filters (AES-256 in counter mode when the transfer has a file_crypt_config) and
// leaves the file work to a cte_io_device over the engine's file layer. Without filters every entry
// behaves exactly like the engine's default table; reads still add up the time spent reading from
// disk.
//
// Cipher state belongs to the open file: open makes the descriptor's own chain at the initial counter
// (every file starts at the IV), seek positions that chain absolutely at the offset the device
// reached, and close ends it. A seek with a digest context (the end-block test of a resumed upload)
// reads forward through the chain and digests the bytes as the chain gives them, the ones the peer
// stored, never the raw file's; at the end of the file it seeks to the offset like the device. Two files open at once (the engine's two streams) never share a
// keystream. Each open file also has its own work buffer, sized to the largest request it has seen.
//
// Results follow the engine's table: -1 (seek: -1.0) on failure. A device read below zero is
// returned as -1 and never reaches the cipher; a write is complete or -1 (a short device write is
// retried for the rest, so counter and file stay in step). A std::exception inside read, write, seek
// or close makes the entry return -1 (close still closes the descriptor). The table's entries throw
// std::runtime_error "Client Context in the CTE IO adapter is null" for an empty context.
//
// Threads: the entries run on the engine's stream and data threads; the table of open files has its
// own lock, held only to find, add or remove an entry. One descriptor is used by one thread at a time
// (the engine's rule). The disk read time is atomic.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CryptoFilter.h"
#include "sdk/CteIoDevice.h"

struct tecl_file_ops;
struct tecl_session;

namespace tessarin {

// One filter of the chain: crypto type ("aes-256-ctr"), key and IV as hexadecimal text.
struct cte_io_filter_attribute {
  std::string crypto_type;
  std::string key;
  std::string iv;
};

struct cte_io_filter_attribute_list {
  std::vector<cte_io_filter_attribute> attributes;
};

class cte_io_bridge {
 public:
  // Makes the filter chain of one newly opened file; null or an empty chain passes content through.
  using chain_maker = std::function<std::shared_ptr<crypto::filter>()>;

  explicit cte_io_bridge(std::shared_ptr<cte_io_device> device, chain_maker makeChain = {});
  cte_io_bridge(const cte_io_bridge&) = delete;
  cte_io_bridge& operator=(const cte_io_bridge&) = delete;

  int32_t open(const char* path, int32_t flags, int32_t mode);
  int32_t read(int32_t fd, void* buffer, int32_t count);
  int32_t write(int32_t fd, const void* buffer, int32_t count);
  int32_t stat(const char* path, fs_stat_record* record);
  int32_t truncate(int32_t fd, double size);
  int32_t close(int32_t fd);
  double seek(int32_t fd, double offset, EVP_MD_CTX* digest);

  // Microseconds spent in device reads so far.
  std::uint64_t diskReadTime() const { return readTime_.load(); }
  bool hasFilters() const { return static_cast<bool>(makeChain_); }

  // Fills table with this bridge as context and the seven entries below.
  void fillTable(tecl_file_ops* table);

 private:
  struct open_file {
    std::shared_ptr<crypto::filter> chain;  // null: content passes through
    std::vector<std::uint8_t> buffer;
    double position = 0;  // where reads and writes through the bridge left the file
  };
  std::shared_ptr<open_file> find(int32_t fd);
  std::shared_ptr<crypto::filter> newChain() const;
  std::uint8_t* workBuffer(open_file& file, int32_t count);

  std::shared_ptr<cte_io_device> device_;
  chain_maker makeChain_;
  std::mutex filesMutex_;
  std::map<int32_t, std::shared_ptr<open_file>> files_;
  std::atomic<std::uint64_t> readTime_{0};
};

// Keeps the bridge (the table's context) alive as long as the session may call the table.
template <typename Bridge, typename Char, typename Stat> class cte_io_adapter {
 public:
  explicit cte_io_adapter(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
  const std::shared_ptr<Bridge>& bridge() const { return bridge_; }

 private:
  std::shared_ptr<Bridge> bridge_;
};
using cte_file_io_adapter = cte_io_adapter<cte_io_bridge, char, fs_stat_record>;

// Makes the filters of an attribute list. Only "aes-256-ctr" is known (exact text); direction 1
// encrypts, any other value decrypts.
class cte_io_filter_builder {
 public:
  cte_io_filter_builder(int direction, cte_io_filter_attribute_list attributes);
  // A new chain with one filter per attribute, in order, at the initial counter. Throws
  // std::runtime_error "invalid crypto type parameter" for an unknown type, and the key and IV errors
  // of the crypto library for bad hexadecimal text or lengths.
  std::shared_ptr<crypto::filter> build() const;
  std::shared_ptr<crypto::filter> makeFilter(const cte_io_filter_attribute& attribute) const;

 private:
  cte_io_filter_attribute_list attributes_;
  std::map<std::string, int> cryptoTypes_;
};

// Builds the chain of one engine session and installs its table (tecl_session_set_file_ops).
class cte_io_builder {
 public:
  cte_io_builder(int encrypt, std::shared_ptr<cte_io_device_factory> factory,
                 cte_io_filter_attribute_list attributes, tecl_session* session);
  // The attributes' errors (see cte_io_filter_builder::build) leave before anything is installed.
  std::shared_ptr<cte_file_io_adapter> build();

 private:
  int encrypt_;
  std::shared_ptr<cte_io_device_factory> factory_;
  cte_io_filter_attribute_list attributes_;
  std::shared_ptr<cte_io_bridge> bridge_;
  std::shared_ptr<cte_file_io_adapter> adapter_;
  tecl_session* session_;
};

}  // namespace tessarin
