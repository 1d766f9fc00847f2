// The generated wrappers of every form, argument kind, result kind and guard, compiled from the
// fixture table over the stand-ins of ExportFixture.h and linked with the library's frame: what each
// kind does with null, copies, references, widths and exceptions, and the constants of each source.

#include <cstdint>
#include <string>

#include "tests/userlib/static/RecordingFrame.h"
#include "userlib_key_tables.h"

namespace userlib_test {
namespace {

using GeneratedWrappersTest = RecordingFrameTest;

// The getter's result points into the recorder's strings, so the text is copied out before they
// are cleared. Clearing them keeps these helper reads out of later checks that no string was
// produced.
std::string labelOf(void* base) {
  const std::string label = textOf(CSharp_FixBase_label_get(base));
  recorder().strings.clear();
  return label;
}

// The label goes through the exported setter, since the constructor used here takes no text. The
// caller owns the object and has to pass it to CSharp_delete_FixBase.
void* newBase(const char* label) {
  void* base = CSharp_new_FixBase();
  CSharp_FixBase_label_set(base, label);
  return base;
}

TEST_F(GeneratedWrappersTest, ConstructorMembersAndUpcast) {
  void* derived = CSharp_new_FixDerived("d", 7);
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(CSharp_FixDerived_number_get(derived), 7);
  CSharp_FixDerived_number_set(derived, -3);
  EXPECT_EQ(CSharp_FixDerived_number_get(derived), -3);

  void* base = CSharp_FixDerived_SWIGUpcast(derived);
  // Equal addresses allow the same handle to be used as either type; labelOf then reads the base's
  // member through the upcast one.
  EXPECT_EQ(base, derived) << "the exported base lies at the start of the derived object";
  EXPECT_EQ(labelOf(base), "d");
  EXPECT_EQ(CSharp_FixDerived_SWIGUpcast(nullptr), nullptr);

  // A null text gives no object, so there is nothing to delete from this call, only the one
  // report.
  EXPECT_EQ(CSharp_new_FixDerived(nullptr, 1), nullptr);
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull("null string")});
  CSharp_delete_FixDerived(derived);
  CSharp_delete_FixDerived(nullptr);
}

TEST_F(GeneratedWrappersTest, MemberSetIgnoresANullObjectThenReportsANullText) {
  void* base = newBase("kept");
  // Both arguments are null here, and no report may follow: the object is tested before the text.
  // With the opposite order this call would report "null string".
  CSharp_FixBase_label_set(nullptr, nullptr);
  CSharp_FixDerived_number_set(nullptr, 1);
  EXPECT_TRUE(reports().empty());
  CSharp_FixBase_label_set(base, nullptr);
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull("null string")});
  // The refused null text must leave the previous label in place, neither emptied nor partly
  // replaced.
  EXPECT_EQ(labelOf(base), "kept");
  CSharp_delete_FixBase(base);
}

TEST_F(GeneratedWrappersTest, ClassArgumentsByConstReferenceReferenceAndValue) {
  void* self = newBase("s");
  void* other = newBase("o");
  void* target = newBase("t");
  void* copied = newBase("c");
  // The result still says "c" because join reads the copy's label before overwriting it with
  // "copy".
  EXPECT_EQ(textOf(CSharp_FixBase_join(self, other, target, copied)), "s,o,c");
  EXPECT_EQ(labelOf(target), "target") << "a reference argument is the caller's object";
  EXPECT_EQ(labelOf(copied), "c") << "a by-value argument is a copy";
  EXPECT_TRUE(reports().empty());

  struct NullCase {
    void* other;
    void* target;
    void* copied;
    const char* message;
  };
  // Each of the first three rows nulls one argument, so its message identifies the argument kind:
  // const reference, reference or value. In the last row all three are null and the const
  // reference, first in argument order, gives the message.
  const NullCase cases[] = {
      {nullptr, target, copied, "FixtureBase const & type is null"},
      {other, nullptr, copied, "FixtureBase & type is null"},
      {other, target, nullptr, "Attempt to dereference null FixtureBase"},
      {nullptr, nullptr, nullptr, "FixtureBase const & type is null"},  // only the first is reported
  };
  for (const NullCase& c : cases) {
    recorder().clear();
    EXPECT_EQ(CSharp_FixBase_join(self, c.other, c.target, c.copied), nullptr);
    EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull(c.message)});
    // No string was created, so the call ended before a result text was handed to the string
    // callback.
    EXPECT_TRUE(recorder().strings.empty());
  }
  for (void* base : {self, other, target, copied}) CSharp_delete_FixBase(base);
}

TEST_F(GeneratedWrappersTest, ResultsByValueAreHeapCopiesAndByReferenceTheObjectItself) {
  void* base = newBase("b");
  void* copy = CSharp_FixBase_clone(base);
  // Fatal on purpose: if both handles were one object, the label change and the two deletes below
  // would act on it twice.
  ASSERT_NE(copy, base);
  CSharp_FixBase_label_set(copy, "changed");
  EXPECT_EQ(labelOf(base), "b");
  // The returned handle is the caller's own object, so it must not be deleted in addition to base;
  // the clone does need its own delete.
  EXPECT_EQ(CSharp_FixBase_itself(base), base);
  CSharp_delete_FixBase(copy);
  CSharp_delete_FixBase(base);
}

TEST_F(GeneratedWrappersTest, GuardsTurnExceptionsIntoOneReportAndTheNeutralResult) {
  struct GuardCase {
    const char* name;
    // A pointer to the wrapper, so that wrappers with different guards run through the same loop
    // and checks.
    std::int32_t (*call)(std::int32_t);
    std::int32_t code;
    std::int32_t result;
    std::vector<Report> reports;
  };
  // Code 2 separates the guards: the same std::out_of_range reports as Application under the std
  // guard and as out of range under the container guard. Code 5 throws nothing and comes back
  // unchanged, whereas every throwing row yields 0.
  const GuardCase cases[] = {
      {"std: no exception", CSharp_FixBase_fail, 5, 5, {}},
      {"std: runtime_error", CSharp_FixBase_fail, 1, 0, {Report::application("broken")}},
      {"std: out_of_range is Application", CSharp_FixBase_fail, 2, 0, {Report::application("index")}},
      {"container: runtime_error", CSharp_FixBase_failInContainer, 1, 0, {Report::application("broken")}},
      {"container: out_of_range", CSharp_FixBase_failInContainer, 2, 0, {Report::outOfRange("index")}},
      {"container: invalid_argument", CSharp_FixBase_failInContainer, 3, 0, {Report::invalidRange()}},
  };
  for (const GuardCase& c : cases) {
    recorder().clear();
    EXPECT_EQ(c.call(c.code), c.result) << c.name;
    EXPECT_EQ(reports(), c.reports) << c.name;
  }
}

TEST_F(GeneratedWrappersTest, ScalarsTextsAndConstantsCrossWithTheirWidths) {
  // The value is 2 to the power of 40, whose low 32 bits are all zero, so a narrowed result would
  // show as 0.
  EXPECT_EQ(CSharp_FixBase_KIND_get(), 1099511627776);
  EXPECT_EQ(CSharp_FixBase_negate(2), 0) << "any non-zero boolean is true";
  EXPECT_EQ(CSharp_FixBase_negate(0), 1);
  // 255 + 1 is 256, which wraps to 0 in eight bits; a wider type would return 256.
  EXPECT_EQ(CSharp_FixBase_nextByte(255), 0) << "an 8-bit value keeps its width";
  // Five UTF-16 units, although the same text takes six bytes in UTF-8, so a count of 5 shows that
  // units are counted.
  EXPECT_EQ(CSharp_FixBase_wideLength(u"h\u00e9llo"), 5u);
  EXPECT_EQ(textOf(CSharp_FIXTURE_TEXT_get()), "fixture \xC3\xA9");
  EXPECT_TRUE(reports().empty());
  // Comes after the check for no reports, because this call adds one. A null wide text yields
  // length 0 together with its report.
  EXPECT_EQ(CSharp_FixBase_wideLength(nullptr), 0u);
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull("null wstring")});
}

TEST_F(GeneratedWrappersTest, ConstantsOfEverySourceKeepTheirBytesAndExtremes) {
  // Holds the characters that a quoted table value escapes (tab, newline, quote, backslash) and
  // the bar that separates fields. The test compares it once with the C++ constant and once with
  // the exported getter, so a loss in either path shows separately.
  const std::string text = "tab\t, line\n, quote\", back\\slash | bar";
  EXPECT_EQ(std::string(userlib_fixture::Keys::TEXT), text);
  // The two extremes check sign and full width: the lowest signed value has no positive
  // counterpart in 64 bits, and the highest unsigned one does not fit a signed type.
  EXPECT_EQ(userlib_fixture::Keys::LOWEST, INT64_MIN);
  EXPECT_EQ(userlib_fixture::Keys::HIGHEST, UINT64_MAX);
  EXPECT_EQ(std::string(userlib_fixture::flat::FIX_CHARS), "chars");

  EXPECT_EQ(textOf(CSharp_FixKeys_TEXT_get()), text);
  EXPECT_EQ(CSharp_FixKeys_LOWEST_get(), INT64_MIN);
  EXPECT_EQ(CSharp_FixKeys_HIGHEST_get(), UINT64_MAX);
  EXPECT_EQ(textOf(CSharp_FIX_CHARS_get()), "chars");
  EXPECT_EQ(textOf(CSharp_FixBase_NAME_get()), "base");
  EXPECT_EQ(CSharp_FixPending_NUMBER_get(), INT32_MIN);
  EXPECT_EQ(textOf(CSharp_FixPending_WORD_get()), "pending");
  EXPECT_TRUE(reports().empty());
}

// A free function, so its address can be passed directly as the callback: 4 becomes 8.
int doubled(int value) { return 2 * value; }

TEST_F(GeneratedWrappersTest, PointersAndFunctionsPassUntested) {
  // Null is a legal value for these kinds: it reaches the function and changes its result, but
  // unlike a null class argument it leaves no report.
  EXPECT_EQ(CSharp_FixBase_isNull(nullptr), 1);
  EXPECT_EQ(CSharp_FixBase_callWith(doubled, 4), 8);
  EXPECT_EQ(CSharp_FixBase_callWith(nullptr, 4), -1);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace userlib_test
