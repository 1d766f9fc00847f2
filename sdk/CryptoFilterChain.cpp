// basic_filter: every call goes to every child, in order.

#include "sdk/CryptoFilterChain.h"

#include <algorithm>

namespace tessarin {
namespace crypto {

// Fans each call out to the children in the order they were added and folds their numeric results
// into the largest one. The children get the same input and the same output pointer, so one
// child's output is not handed to the next as input.
int basic_filter::process(std::uint8_t* out, const std::uint8_t* in, int length) {
  int result = 0;
  for (const auto& child : children_) result = std::max(result, child->process(out, in, length));
  return result;
}

int basic_filter::finish(std::uint8_t* out) {
  int result = 0;
  for (const auto& child : children_) result = std::max(result, child->finish(out));
  return result;
}

void basic_filter::add_filter(std::shared_ptr<filter> child) { children_.push_back(std::move(child)); }

// Pointers are compared, not filter contents, so an equal filter in another object stays. A child
// added twice needs two calls to go.
void basic_filter::remove_filter(std::shared_ptr<filter> child) {
  const auto found = std::find(children_.begin(), children_.end(), child);
  if (found != children_.end()) children_.erase(found);
}

std::uint64_t basic_filter::seek(std::uint64_t offset) {
  if (children_.empty()) return offset;
  std::uint64_t result = 0;
  for (const auto& child : children_) result = std::max(result, child->seek(offset));
  return result;
}

void basic_filter::reset() {
  for (const auto& child : children_) child->reset();
}

void basic_filter::set_key_iv(const bytes_t& key, const bytes_t& iv) {
  for (const auto& child : children_) child->set_key_iv(key, iv);
}

}  // namespace crypto
}  // namespace tessarin
