/*
 * Looks up, adds and walks the entries of a string map, turning a missing key, a duplicate key or
 * a spent iterator into an exception.
 */
#include "userlib/exports/StringMapOperations.h"

#include <stdexcept>

namespace userlib {
namespace stringmap {

const std::string& getItem(const StringMap& map, const std::string& key) {
  auto found = map.find(key);
  if (found == map.end()) {
    throw std::out_of_range("key not found");
  }
  return found->second;
}

void add(StringMap& map, const std::string& key, const std::string& value) {
  // Lookup and insertion are one step; second is false when the key was already there.
  if (!map.try_emplace(key, value).second) {
    throw std::out_of_range("key already exists");
  }
}

StringMapIterator* createIteratorBegin(const StringMap& map) {
  return new StringMapIterator{map.begin()};
}

const std::string& getNextKey(const StringMap& map, StringMapIterator* iterator) {
  if (iterator == nullptr || iterator->position == map.end()) {
    throw std::out_of_range("iterator");
  }
  // The reference points into the map's entry, not into the iterator, so it survives the step
  // forward.
  const std::string& key = iterator->position->first;
  ++iterator->position;
  return key;
}

void destroyIterator(StringMapIterator* iterator) noexcept {
  delete iterator;
}

}  // namespace stringmap
}  // namespace userlib
