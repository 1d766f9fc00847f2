#pragma once
// The operations of the exported string vector (`StringVec`) that check their arguments. The vector
// is the library's ordinary vector of texts; indexes and counts arrive as signed 32-bit numbers and a
// negative one is refused, never converted.
//
// Refusals, checked in this order, and thrown with the text the user interface sees:
// - std::out_of_range "index", "count" or "capacity": a negative number, or an index outside the
//   items it must designate;
// - std::invalid_argument "invalid range": a range that does not fit (getRange, removeRange,
//   reverseRange). The end of a range is computed as the true sum of index and count, so no pair of
//   32-bit numbers can wrap around into a range that seems to fit.
// A refused operation leaves the vector unchanged.
//
// An operation given the vector itself as `other` works on a copy of it first, so appending or
// inserting a vector into itself repeats its items instead of reading freed storage.

#include <cstdint>
#include <string>
#include <vector>

namespace userlib {

using StringVec = std::vector<std::string>;

namespace stringvec {

// An empty vector with room for `capacity` items.
StringVec withCapacity(std::int32_t capacity);

// The item at `index` (0 <= index < size).
const std::string& at(const StringVec& items, std::int32_t index);
std::string& at(StringVec& items, std::int32_t index);

// Copies of `count` items from `index` on.
StringVec getRange(const StringVec& items, std::int32_t index, std::int32_t count);
void removeRange(StringVec& items, std::int32_t index, std::int32_t count);
void reverseRange(StringVec& items, std::int32_t index, std::int32_t count);

void addRange(StringVec& items, const StringVec& other);
// Replaces `items` by a copy of `*source`; a null source, or `items` itself, changes nothing.
void assignFrom(StringVec& items, const StringVec* source);
// Before the item at `index`; index = size appends.
void insert(StringVec& items, std::int32_t index, const std::string& value);
void insertRange(StringVec& items, std::int32_t index, const StringVec& other);
void removeAt(StringVec& items, std::int32_t index);
// Overwrites the items from `index` on with other's items; all of them must fit.
void setRange(StringVec& items, std::int32_t index, const StringVec& other);

// `count` copies of `value`.
StringVec repeat(const std::string& value, std::int32_t count);

// The position of the first (last) item equal to `value`, -1 when none is.
std::int32_t indexOf(const StringVec& items, const std::string& value);
std::int32_t lastIndexOf(const StringVec& items, const std::string& value);
// Removes the first item equal to `value`; false when none is.
bool remove(StringVec& items, const std::string& value);

}  // namespace stringvec
}  // namespace userlib
