/*
 * Refuses bad positions before a vector of strings is touched, then does the work with standard
 * algorithms. Three helpers hold the shared checks: itemIndex for a position that must name an
 * item, insertIndex for one that may also be the end, and checkedRange for a start with a count.
 */
#include "userlib/exports/StringVecOperations.h"

#include <algorithm>
#include <stdexcept>

namespace userlib {
namespace stringvec {
namespace {

// Must run before a cast to std::size_t: a capacity or count of -1 would otherwise become the
// largest value of that type. The name given is the exception's whole text.
void checkNotNegative(std::int32_t number, const char* name) {
  if (number < 0) {
    throw std::out_of_range(name);
  }
}

// An item's position: 0 <= index < size.
std::size_t itemIndex(const StringVec& items, std::int32_t index) {
  checkNotNegative(index, "index");
  if (static_cast<std::size_t>(index) >= items.size()) {
    throw std::out_of_range("index");
  }
  return static_cast<std::size_t>(index);
}

// A position between items: 0 <= index <= size.
std::size_t insertIndex(const StringVec& items, std::int32_t index) {
  checkNotNegative(index, "index");
  if (static_cast<std::size_t>(index) > items.size()) {
    throw std::out_of_range("index");
  }
  return static_cast<std::size_t>(index);
}

// Offsets of a half-open range: the item at last is not part of it, so equal offsets mean an empty
// range.
struct Range {
  StringVec::difference_type first;
  StringVec::difference_type last;
};

Range checkedRange(const StringVec& items, std::int32_t index, std::int32_t count) {
  checkNotNegative(index, "index");
  checkNotNegative(count, "count");
  // Widening index first makes this a 64-bit sum, so 2147483647 + 1 gives 2147483648 instead of
  // overflowing. With 5 items, index 5 and count 0 pass as an empty range, while index 3 and count
  // 3 give 6 and are refused.
  const std::int64_t end = std::int64_t{index} + count;
  if (end > static_cast<std::int64_t>(items.size())) {
    throw std::invalid_argument("invalid range");
  }
  return {index, static_cast<StringVec::difference_type>(end)};
}

}  // namespace

StringVec withCapacity(std::int32_t capacity) {
  checkNotNegative(capacity, "capacity");
  StringVec items;
  // Only the capacity changes; the size stays 0, so at(0) is still refused.
  items.reserve(static_cast<std::size_t>(capacity));
  return items;
}

const std::string& at(const StringVec& items, std::int32_t index) {
  return items[itemIndex(items, index)];
}

std::string& at(StringVec& items, std::int32_t index) {
  return items[itemIndex(items, index)];
}

StringVec getRange(const StringVec& items, std::int32_t index, std::int32_t count) {
  const Range range = checkedRange(items, index, count);
  return StringVec(items.begin() + range.first, items.begin() + range.last);
}

void removeRange(StringVec& items, std::int32_t index, std::int32_t count) {
  const Range range = checkedRange(items, index, count);
  items.erase(items.begin() + range.first, items.begin() + range.last);
}

void reverseRange(StringVec& items, std::int32_t index, std::int32_t count) {
  const Range range = checkedRange(items, index, count);
  std::reverse(items.begin() + range.first, items.begin() + range.last);
}

void addRange(StringVec& items, const StringVec& other) {
  if (&other == &items) {
    // The range insert of std::vector must not read from the vector it changes, as growing it can
    // invalidate the source iterators.
    const StringVec copy(other);
    items.insert(items.end(), copy.begin(), copy.end());
    return;
  }
  items.insert(items.end(), other.begin(), other.end());
}

void assignFrom(StringVec& items, const StringVec* source) {
  if (source != nullptr && source != &items) items = *source;
}

void insert(StringVec& items, std::int32_t index, const std::string& value) {
  const std::size_t position = insertIndex(items, index);
  // The value may be an item of this same vector; the single-item insert allows that, so no copy
  // is needed here.
  items.insert(items.begin() + static_cast<StringVec::difference_type>(position), value);
}

void insertRange(StringVec& items, std::int32_t index, const StringVec& other) {
  // The index is checked before a copy is made. Inserting a, b, c into itself at index 1 gives a,
  // a, b, c, b, c.
  const auto position = static_cast<StringVec::difference_type>(insertIndex(items, index));
  if (&other == &items) {
    const StringVec copy(other);
    items.insert(items.begin() + position, copy.begin(), copy.end());
    return;
  }
  items.insert(items.begin() + position, other.begin(), other.end());
}

void removeAt(StringVec& items, std::int32_t index) {
  items.erase(items.begin() + static_cast<StringVec::difference_type>(itemIndex(items, index)));
}

void setRange(StringVec& items, std::int32_t index, const StringVec& other) {
  checkNotNegative(index, "index");
  // The vector never grows here: with 5 items, index 3 takes at most 2 items. An empty other
  // passes at index 5 but not at 6.
  if (static_cast<std::size_t>(index) + other.size() > items.size()) {
    throw std::out_of_range("index");
  }
  // The vector itself as `other` fits only at index 0, where it would be copied onto itself.
  if (&other != &items) {
    std::copy(other.begin(), other.end(), items.begin() + index);
  }
}

StringVec repeat(const std::string& value, std::int32_t count) {
  checkNotNegative(count, "count");
  return StringVec(static_cast<std::size_t>(count), value);
}

std::int32_t indexOf(const StringVec& items, const std::string& value) {
  auto found = std::find(items.begin(), items.end(), value);
  return found == items.end() ? -1 : static_cast<std::int32_t>(found - items.begin());
}

std::int32_t lastIndexOf(const StringVec& items, const std::string& value) {
  auto found = std::find(items.rbegin(), items.rend(), value);
  // The distance from found to rend() counts the items up to and including the match, so the index
  // is one less: in a, b, a the distance is 3 and the result 2.
  return found == items.rend() ? -1 : static_cast<std::int32_t>(items.rend() - found - 1);
}

bool remove(StringVec& items, const std::string& value) {
  auto found = std::find(items.begin(), items.end(), value);
  if (found == items.end()) {
    return false;
  }
  items.erase(found);
  return true;
}

}  // namespace stringvec
}  // namespace userlib
