// The exported string containers through the built library: their results, their refusals (each
// exactly one report, the container unchanged, no string handed back) and their edge cases.

#include <climits>
#include <functional>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

// A returned vector as "[a,b]" (freed here), or "<null>".
std::string vecText(void* handle) {
  // Null is told apart from an empty vector: a refused call gives "<null>", while a vector without
  // items gives "[]", so a row can expect either.
  if (handle == nullptr) return "<null>";
  // Takes the handle over before the items are read, so it is released on the normal return and
  // also if reading throws.
  Vec owned(handle);
  std::string text = "[";
  for (const std::string& item : itemsOf(handle)) text += (text.size() > 1 ? "," : "") + item;
  return text + "]";
}

// One row of the vector table. The test builds a fresh vector from initial, passes its handle to
// run, and compares the returned text, the reports and the items left behind, so a row states the
// whole visible effect of a call.
struct VecCase {
  const char* name;
  std::vector<std::string> initial;
  // The handle is lent: the test still owns it and reads it afterwards, so run must not free it.
  // Exported calls without a result are followed by an empty string through the comma operator,
  // which is why their rows expect "".
  std::function<std::string(void*)> run;  // the call, and its result as text
  std::string result;
  std::vector<std::string> after;  // the items afterwards
  // Compared as a full list, so an extra report fails a row just as an absent one does; an empty
  // list demands that the call reports nothing.
  std::vector<Report> reports;
};

// GoogleTest finds this overload through the namespace of VecCase and prints the case name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const VecCase& c, std::ostream* out) { *out << c.name; }

// Must stay above the table: these objects are initialized in the order they are defined, and the
// rows copy this vector while the table is built.
const std::vector<std::string> abc = {"a", "b", "c"};

// The library is called just inside the lambdas, so building the table does not load it. With
// three items, a range is accepted when index + count is at most 3: (3, 0) gives an empty vector,
// while (4, 0) is an invalid range. Negative arguments are reported by name instead. Insertion
// accepts index 3, the end, but reading or setting an item there is refused. Inserting a,b,c into
// itself at 1 gives a, then a,b,c, then b,c.
const VecCase kVecCases[] = {
    {"GetRangeEmptyAtTheEnd", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, 3, 0)); }, "[]", abc, {}},
    {"GetRangeOfTheLastTwo", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, 1, 2)); }, "[b,c]", abc, {}},
    {"GetRangeStartingPastTheEnd", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, 4, 0)); },
     "<null>", abc, {Report::invalidRange()}},
    {"GetRangeNegativeIndex", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, -1, 0)); },
     "<null>", abc, {Report::outOfRange("index")}},
    {"GetRangeNegativeCount", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, 0, -1)); },
     "<null>", abc, {Report::outOfRange("count")}},
    {"GetRangeIndexCheckedBeforeCount", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, -1, -1)); },
     "<null>", abc, {Report::outOfRange("index")}},
    // index + count is the true sum: 1 + 2147483647 does not wrap into a range that fits.
    {"GetRangeWhoseEndPasses32Bits", abc, [](void* v) { return vecText(ABI(CSharp_StringVec_GetRange)(v, 1, INT_MAX)); },
     "<null>", abc, {Report::invalidRange()}},
    {"RemoveRangeWhoseEndPasses32Bits", abc, [](void* v) { return ABI(CSharp_StringVec_RemoveRange)(v, 1, INT_MAX), std::string(); },
     "", abc, {Report::invalidRange()}},
    {"ReverseRangeWhoseEndPasses32Bits", abc, [](void* v) { return ABI(CSharp_StringVec_Reverse__SWIG_1)(v, 1, INT_MAX), std::string(); },
     "", abc, {Report::invalidRange()}},
    {"RemoveRangeOfTheFirstTwo", abc, [](void* v) { return ABI(CSharp_StringVec_RemoveRange)(v, 0, 2), std::string(); },
     "", {"c"}, {}},
    {"RemoveRangeNegativeCount", abc, [](void* v) { return ABI(CSharp_StringVec_RemoveRange)(v, 0, -1), std::string(); },
     "", abc, {Report::outOfRange("count")}},
    {"ReverseRangeOfTheLastTwo", abc, [](void* v) { return ABI(CSharp_StringVec_Reverse__SWIG_1)(v, 1, 2), std::string(); },
     "", {"a", "c", "b"}, {}},
    {"ReverseAll", abc, [](void* v) { return ABI(CSharp_StringVec_Reverse__SWIG_0)(v), std::string(); },
     "", {"c", "b", "a"}, {}},
    {"InsertAtSizeAppends", abc, [](void* v) { return ABI(CSharp_StringVec_Insert)(v, 3, "x"), std::string(); },
     "", {"a", "b", "c", "x"}, {}},
    {"InsertAtTheFront", abc, [](void* v) { return ABI(CSharp_StringVec_Insert)(v, 0, "x"), std::string(); },
     "", {"x", "a", "b", "c"}, {}},
    {"InsertPastSize", abc, [](void* v) { return ABI(CSharp_StringVec_Insert)(v, 4, "x"), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    {"InsertNegativeIndex", abc, [](void* v) { return ABI(CSharp_StringVec_Insert)(v, -1, "x"), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    {"SetRangeThatFits", abc, [](void* v) { return ABI(CSharp_StringVec_SetRange)(v, 1, makeVec({"x", "y"}).get()), std::string(); },
     "", {"a", "x", "y"}, {}},
    {"SetRangePastTheEnd", abc, [](void* v) { return ABI(CSharp_StringVec_SetRange)(v, 1, makeVec({"x", "y", "z"}).get()), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    {"SetRangeNegativeIndex", abc, [](void* v) { return ABI(CSharp_StringVec_SetRange)(v, -1, makeVec({}).get()), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    {"GetItemPastTheEnd", abc, [](void* v) { return textOf(ABI(CSharp_StringVec_getitem)(v, 3)); },
     "<null>", abc, {Report::outOfRange("index")}},
    {"GetItemCopyNegative", abc, [](void* v) { return textOf(ABI(CSharp_StringVec_getitemcopy)(v, -1)); },
     "<null>", abc, {Report::outOfRange("index")}},
    {"SetItem", abc, [](void* v) { return ABI(CSharp_StringVec_setitem)(v, 2, "x"), std::string(); },
     "", {"a", "b", "x"}, {}},
    {"SetItemAtSize", abc, [](void* v) { return ABI(CSharp_StringVec_setitem)(v, 3, "x"), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    {"RemoveAt", abc, [](void* v) { return ABI(CSharp_StringVec_RemoveAt)(v, 0), std::string(); }, "", {"b", "c"}, {}},
    {"RemoveAtSize", abc, [](void* v) { return ABI(CSharp_StringVec_RemoveAt)(v, 3), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    {"InsertRangeAtSize", abc, [](void* v) { return ABI(CSharp_StringVec_InsertRange)(v, 3, makeVec({"x", "y"}).get()), std::string(); },
     "", {"a", "b", "c", "x", "y"}, {}},
    {"InsertRangePastSize", abc, [](void* v) { return ABI(CSharp_StringVec_InsertRange)(v, 4, makeVec({"x"}).get()), std::string(); },
     "", abc, {Report::outOfRange("index")}},
    // A vector given as its own source is read before it grows.
    {"AddRangeOfItself", abc, [](void* v) { return ABI(CSharp_StringVec_AddRange)(v, v), std::string(); },
     "", {"a", "b", "c", "a", "b", "c"}, {}},
    {"InsertRangeOfItself", abc, [](void* v) { return ABI(CSharp_StringVec_InsertRange)(v, 1, v), std::string(); },
     "", {"a", "a", "b", "c", "b", "c"}, {}},
    {"SetRangeOfItself", abc, [](void* v) { return ABI(CSharp_StringVec_SetRange)(v, 0, v), std::string(); }, "", abc, {}},
    {"IndexOfTheFirst", {"a", "b", "a"}, [](void* v) { return std::to_string(ABI(CSharp_StringVec_IndexOf)(v, "a")); },
     "0", {"a", "b", "a"}, {}},
    {"LastIndexOfTheLast", {"a", "b", "a"}, [](void* v) { return std::to_string(ABI(CSharp_StringVec_LastIndexOf)(v, "a")); },
     "2", {"a", "b", "a"}, {}},
    {"IndexOfOnEmpty", {}, [](void* v) { return std::to_string(ABI(CSharp_StringVec_IndexOf)(v, "a")); }, "-1", {}, {}},
    {"LastIndexOfOnEmpty", {}, [](void* v) { return std::to_string(ABI(CSharp_StringVec_LastIndexOf)(v, "a")); }, "-1", {}, {}},
    // Equality is exact: same length, same bytes.
    {"ContainsIsExact", abc, [](void* v) { return std::to_string(ABI(CSharp_StringVec_Contains)(v, "A")) + std::to_string(ABI(CSharp_StringVec_Contains)(v, "b")); },
     "01", abc, {}},
    {"RemoveTheFirstEqual", {"a", "b", "a"}, [](void* v) { return std::to_string(ABI(CSharp_StringVec_Remove)(v, "a")); },
     "1", {"b", "a"}, {}},
    {"RemoveAbsentReportsNothing", abc, [](void* v) { return std::to_string(ABI(CSharp_StringVec_Remove)(v, "ab")); },
     "0", abc, {}},
    {"RepeatZeroTimes", {}, [](void*) { return vecText(ABI(CSharp_StringVec_Repeat)("x", 0)); }, "[]", {}, {}},
    {"RepeatTwice", {}, [](void*) { return vecText(ABI(CSharp_StringVec_Repeat)("x", 2)); }, "[x,x]", {}, {}},
    {"RepeatNegative", {}, [](void*) { return vecText(ABI(CSharp_StringVec_Repeat)("x", -1)); },
     "<null>", {}, {Report::outOfRange("count")}},
    {"NegativeCapacity", {}, [](void*) { return vecText(ABI(CSharp_new_StringVec__SWIG_2)(-1)); },
     "<null>", {}, {Report::outOfRange("capacity")}},
    {"CopyIsIndependent", abc,
     [](void* v) {
       Vec copy(ABI(CSharp_new_StringVec__SWIG_1)(v));
       ABI(CSharp_StringVec_Add)(copy.get(), "x");
       // release gives the handle to vecText, which frees it; passing get() would free it twice.
       // The row expects x in the copy and still a,b,c in the source.
       return vecText(copy.release());
     },
     "[a,b,c,x]", abc, {}},
};

// AbiTest is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StringVecTest : public AbiTest, public ::testing::WithParamInterface<VecCase> {};

TEST_P(StringVecTest, ResultItemsAndReports) {
  const VecCase& c = GetParam();
  Vec vec = makeVec(c.initial);
  // Forgets whatever building the vector recorded, so that the reports and strings checked below
  // come from the call alone.
  recorder().clear();
  EXPECT_EQ(c.run(vec.get()), c.result);
  // Checked before itemsOf reads the vector, so nothing recorded by that reading can mix with the
  // call's own reports.
  EXPECT_EQ(reports(), c.reports);
  if (!c.reports.empty()) {
    EXPECT_TRUE(recorder().strings.empty()) << "a refused call handed back a string";
  }
  // Compared for refused calls as well; their rows repeat the initial items, which shows that
  // nothing was changed before the refusal.
  EXPECT_EQ(itemsOf(vec.get()), c.after);
}

// GoogleTest builds the test names from this text, so the case names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StringVecTest, ::testing::ValuesIn(kVecCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AbiTest, StringVecCapacityIsReservedKeptByClearAndNeverShrunk) {
  Vec vec(ABI(CSharp_new_StringVec__SWIG_2)(10));
  EXPECT_EQ(ABI(CSharp_StringVec_size)(vec.get()), 0u);
  // A lower bound, since a vector may reserve more than it is asked for.
  EXPECT_GE(ABI(CSharp_StringVec_capacity)(vec.get()), 10u);
  ABI(CSharp_StringVec_Add)(vec.get(), "a");
  ABI(CSharp_StringVec_Clear)(vec.get());
  EXPECT_EQ(ABI(CSharp_StringVec_size)(vec.get()), 0u);
  EXPECT_GE(ABI(CSharp_StringVec_capacity)(vec.get()), 10u);
  // Asking for 2 when at least 10 are reserved must leave the capacity alone; the request for 40
  // below must raise it.
  ABI(CSharp_StringVec_reserve)(vec.get(), 2);
  EXPECT_GE(ABI(CSharp_StringVec_capacity)(vec.get()), 10u);
  ABI(CSharp_StringVec_reserve)(vec.get(), 40);
  EXPECT_GE(ABI(CSharp_StringVec_capacity)(vec.get()), 40u);
  EXPECT_TRUE(reports().empty());
}

// The keys through a fresh iterator, as "k=v,..."; the strings this reads are dropped from the recorder.
std::string entriesOf(void* map) {
  // Remembers how many strings were recorded before, so that the resize at the end cuts off just
  // the ones read here.
  const auto strings = recorder().strings.size();
  std::string text;
  void* iterator = ABI(CSharp_StringMap_create_iterator_begin)(map);
  // Reads exactly as many keys as the map holds; one more would add an "iterator" report of its
  // own.
  for (std::uint32_t i = 0; i < ABI(CSharp_StringMap_size)(map); ++i) {
    const std::string key = textOf(ABI(CSharp_StringMap_get_next_key)(map, iterator));
    text += (text.empty() ? "" : ",") + key + "=" + textOf(ABI(CSharp_StringMap_getitem)(map, key.c_str()));
  }
  ABI(CSharp_StringMap_destroy_iterator)(map, iterator);
  recorder().strings.resize(strings);
  return text;
}

// The keys read with `reads` calls of get_next_key on one iterator, as "k,...".
std::string keysRead(void* map, int reads) {
  // The number of reads may be larger than the map: with one key and three reads the text is
  // "a,<null>,<null>", with one report for each of the two reads past the end. Unlike in
  // entriesOf, the strings stay in the recorder.
  void* iterator = ABI(CSharp_StringMap_create_iterator_begin)(map);
  std::string text;
  for (int i = 0; i < reads; ++i) text += (i ? "," : "") + textOf(ABI(CSharp_StringMap_get_next_key)(map, iterator));
  ABI(CSharp_StringMap_destroy_iterator)(map, iterator);
  return text;
}

// One row of the map table, used like VecCase, but the entries afterwards are one text in
// iteration order, so it also fixes the key order whatever the order in initial; "" stands for an
// empty map.
struct MapCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> initial;
  std::function<std::string(void*)> run;
  std::string result;
  std::string after;  // the entries afterwards
  std::vector<Report> reports;
};

void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

// Add and setitem differ on a present key: with a=1, Add of 2 is refused and leaves a=1, while
// setitem of 3 replaces the value. In the order case B (0x42) comes before a (0x61), and the lead
// byte 0xC3 comes last.
const MapCase kMapCases[] = {
    {"GetItemOfAnAbsentKey", {{"a", "1"}}, [](void* m) { return textOf(ABI(CSharp_StringMap_getitem)(m, "b")); },
     "<null>", "a=1", {Report::outOfRange("key not found")}},
    {"SetItemInsertsAnAbsentKey", {{"a", "1"}}, [](void* m) { return ABI(CSharp_StringMap_setitem)(m, "b", "2"), std::string(); },
     "", "a=1,b=2", {}},
    {"SetItemReplacesAValue", {{"a", "1"}}, [](void* m) { return ABI(CSharp_StringMap_setitem)(m, "a", "3"), std::string(); },
     "", "a=3", {}},
    {"AddOfAPresentKeyKeepsTheOldValue", {{"a", "1"}}, [](void* m) { return ABI(CSharp_StringMap_Add)(m, "a", "2"), std::string(); },
     "", "a=1", {Report::outOfRange("key already exists")}},
    {"AddOfANewKey", {{"a", "1"}}, [](void* m) { return ABI(CSharp_StringMap_Add)(m, "b", "2"), std::string(); },
     "", "a=1,b=2", {}},
    {"RemoveOfAnAbsentKeyReportsNothing", {{"a", "1"}}, [](void* m) { return std::to_string(ABI(CSharp_StringMap_Remove)(m, "b")); },
     "0", "a=1", {}},
    {"RemoveOfAPresentKey", {{"a", "1"}, {"b", "2"}}, [](void* m) { return std::to_string(ABI(CSharp_StringMap_Remove)(m, "a")); },
     "1", "b=2", {}},
    {"ContainsKeyIsExact", {{"a", "1"}},
     [](void* m) { return std::to_string(ABI(CSharp_StringMap_ContainsKey)(m, "A")) + std::to_string(ABI(CSharp_StringMap_ContainsKey)(m, "a")); },
     "01", "a=1", {}},
    // Byte order: upper case before lower case, a prefix before its extensions, and UTF-8 lead bytes
    // (unsigned, above 0x7F) after every ASCII character.
    {"IterationIsInByteOrder", {{"ab", "1"}, {"\xC3\xA9", "2"}, {"a", "3"}, {"B", "4"}}, [](void* m) { return keysRead(m, 4); },
     "B,a,ab,\xC3\xA9", "B=4,a=3,ab=1,\xC3\xA9=2", {}},
    {"ReadingPastTheLastKey", {{"a", "1"}}, [](void* m) { return keysRead(m, 3); },
     "a,<null>,<null>", "a=1", {Report::outOfRange("iterator"), Report::outOfRange("iterator")}},
    {"ReadingAnEmptyMap", {}, [](void* m) { return keysRead(m, 1); }, "<null>", "", {Report::outOfRange("iterator")}},
    {"ClearEmptiesIt", {{"a", "1"}}, [](void* m) { return ABI(CSharp_StringMap_Clear)(m), std::to_string(ABI(CSharp_StringMap_empty)(m)); },
     "1", "", {}},
    {"CopyIsIndependent", {{"a", "1"}},
     [](void* m) {
       Map copy(ABI(CSharp_new_StringMap__SWIG_1)(m));
       ABI(CSharp_StringMap_setitem)(copy.get(), "b", "2");
       return entriesOf(copy.get());
     },
     "a=1,b=2", "a=1", {}},
};

class StringMapTest : public AbiTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(StringMapTest, ResultEntriesAndReports) {
  const MapCase& c = GetParam();
  Map map = makeMap(c.initial);
  recorder().clear();
  EXPECT_EQ(c.run(map.get()), c.result);
  EXPECT_EQ(reports(), c.reports);
  // The condition is the whole result, not the reports: reading past the last key reports twice
  // but has rightly handed back "a" first, and its text "a,<null>,<null>" does not match here.
  if (c.result == "<null>") {
    EXPECT_TRUE(recorder().strings.empty()) << "a refused call handed back a string";
  }
  EXPECT_EQ(entriesOf(map.get()), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringMapTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace userlib_test
