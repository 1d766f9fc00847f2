#pragma once
// The fixture of the tests that call the built user library: the recording callbacks registered and
// the recorder empty before each test, and the string containers made and read through the exports.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/userlib/abi/UserLibrary.h"

namespace userlib_test {

class AbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserLibrary::get().registerRecorder();
    recorder().clear();
  }

  static const std::vector<Report>& reports() { return recorder().reports; }
};

struct VecDeleter {
  void operator()(void* handle) const { ABI(CSharp_delete_StringVec)(handle); }
};
struct MapDeleter {
  void operator()(void* handle) const { ABI(CSharp_delete_StringMap)(handle); }
};
using Vec = std::unique_ptr<void, VecDeleter>;
using Map = std::unique_ptr<void, MapDeleter>;

inline Vec makeVec(const std::vector<std::string>& items) {
  Vec vec(ABI(CSharp_new_StringVec__SWIG_0)());
  for (const std::string& item : items) ABI(CSharp_StringVec_Add)(vec.get(), item.c_str());
  return vec;
}

// The items, read through size and getitem; the strings this reads are dropped from the recorder.
inline std::vector<std::string> itemsOf(void* vec) {
  const auto strings = recorder().strings.size();
  std::vector<std::string> items;
  const std::uint32_t size = ABI(CSharp_StringVec_size)(vec);
  for (std::uint32_t i = 0; i < size; ++i) {
    items.push_back(textOf(ABI(CSharp_StringVec_getitem)(vec, static_cast<std::int32_t>(i))));
  }
  recorder().strings.resize(strings);
  return items;
}

inline Map makeMap(const std::vector<std::pair<const char*, const char*>>& entries) {
  Map map(ABI(CSharp_new_StringMap__SWIG_0)());
  for (const auto& [key, value] : entries) ABI(CSharp_StringMap_setitem)(map.get(), key, value);
  return map;
}

}  // namespace userlib_test
