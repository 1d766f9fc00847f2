#pragma once
// The operations of the exported string map (`StringMap`) that check their arguments, and its
// iterator. The map is the library's ordinary map of texts, ordered by plain byte comparison.
//
// Refusals throw std::out_of_range with the parameter-name text that the user interface sees:
// "key not found", "key already exists", "iterator". A refused operation leaves the map unchanged.
//
// The iterator is a heap object holding one position in one map. It stays valid while the map lives
// and its entry is not removed. Reading past the last key is refused ("iterator"), never a read past
// the end.

#include <map>
#include <string>

namespace userlib {

using StringMap = std::map<std::string, std::string>;

struct StringMapIterator {
  StringMap::const_iterator position;
};

namespace stringmap {

// The value of `key`; refused when the key is absent.
const std::string& getItem(const StringMap& map, const std::string& key);

// Inserts a new key; refused when the key is present (the old value stays).
void add(StringMap& map, const std::string& key, const std::string& value);

// A new iterator at the smallest key; the caller frees it with destroyIterator.
StringMapIterator* createIteratorBegin(const StringMap& map);

// The key at the iterator's position, then the iterator moves to the next greater key. Refused (and
// the iterator left where it is) when it is null or already past the last key of `map`.
const std::string& getNextKey(const StringMap& map, StringMapIterator* iterator);

void destroyIterator(StringMapIterator* iterator) noexcept;

}  // namespace stringmap
}  // namespace userlib
