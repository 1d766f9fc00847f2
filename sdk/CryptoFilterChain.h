#pragma once
// tessarin::crypto::basic_filter: a composite of filters that all see the same data. process, finish
// and seek call every child in order and return the largest child result (process and finish: 0
// without children; seek: the offset unchanged without children). Not locked: one chain serves one
// open file on one thread at a time.

#include <memory>
#include <vector>

#include "common/CryptoFilter.h"

namespace tessarin {
namespace crypto {

class basic_filter : public filter {
 public:
  int process(std::uint8_t* out, const std::uint8_t* in, int length) override;
  int finish(std::uint8_t* out) override;
  void add_filter(std::shared_ptr<filter> child) override;
  // Removes the first child that is the same object, if any.
  void remove_filter(std::shared_ptr<filter> child) override;
  std::size_t filter_count() const override { return children_.size(); }
  std::uint64_t seek(std::uint64_t offset) override;
  void reset() override;
  void set_key_iv(const bytes_t& key, const bytes_t& iv) override;

 private:
  std::vector<std::shared_ptr<filter>> children_;
};

}  // namespace crypto
}  // namespace tessarin
