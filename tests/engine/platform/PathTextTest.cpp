// Engine path text: normal form, absolute test, slash stripping, wildcard match, the long-path form,
// containment, the lossless UTF-8 intake, bounded formatting and the host-name length check.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"
#include "engine/platform/net_host_name.h"
#include "engine/platform/path_match.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/str_format.h"

namespace {

// The engine's path text functions are checked here, mostly through tables of input and expected
// output. Backslash is the engine's own separator; path_normalize only tidies the text, while the
// long-path form, the native form and the containment check also resolve dot components.
// fs_long_path returns 0 on failure and leaves the reason as the last runtime error, which this
// helper reads, so it has to be called right after the failing call. The last part checks the
// host-name limit through an event reporter that stores what it is given.
int32_t last_runtime_error() { return err_number(err_get_last(ERR_KIND_RUNTIME)); }

// One row for path_normalize_ex: strip drops a trailing separator, slash turns forward slashes
// into backslashes, and count is the expected return value, the number of components.
struct normalize_case {
  const char* source;
  int strip;
  int slash;
  const char* expected;
  int count;
};

TEST(PathNormalize, TableOfForms) {
  // Runs of separators shrink to one, except for the leading pair of a network path. A root keeps
  // its separator even with strip set, and a drive gets one if it has none. A drive does not add
  // to the count, so C:\x gives 1, yet the count does not fall below 1, even for an empty path.
  // With slash 0 the forward slash is an ordinary character, so a/b\c has the two components a/b
  // and c.
  const normalize_case cases[] = {
      {"a//b\\\\\\c/", 1, 1, "a\\b\\c", 3},
      {"a//b\\\\\\c/", 0, 1, "a\\b\\c\\", 3},
      {"C:foo", 1, 1, "C:\\foo", 1},
      {"C:", 1, 1, "C:\\", 1},
      {"C:\\", 1, 1, "C:\\", 1},
      {"C:/x/", 1, 1, "C:\\x", 1},
      {"\\\\server\\share", 1, 1, "\\\\server\\share", 2},
      {"\\\\\\server", 1, 1, "\\\\server", 1},
      {"//", 1, 1, "\\\\", 1},
      {"\\", 1, 1, "\\", 1},
      {"a/b\\c", 1, 0, "a/b\\c", 2},
      {"\\tmp\\x\\..\\y\\.", 0, 1, "\\tmp\\x\\..\\y\\.", 5},  // nothing is resolved
      {"", 1, 1, "", 1},
  };
  for (const auto& c : cases) {
    char out[PATH_BUFFER_SIZE];
    EXPECT_EQ(path_normalize_ex(c.source, out, c.strip, c.slash), c.count) << c.source;
    EXPECT_STREQ(out, c.expected) << c.source;
  }
}

TEST(PathNormalize, SameBufferNullDestinationAndLongInput) {
  char buffer[PATH_BUFFER_SIZE] = "x//y//";
  // Source and destination may be the same buffer, and a null destination, as further down, only
  // counts.
  EXPECT_EQ(path_normalize(buffer, buffer, 1), 2);
  EXPECT_STREQ(buffer, "x\\y");
  EXPECT_EQ(path_normalize("a\\b\\c", nullptr, 1), 3);

  // The output stops at 1023 characters, also when multi-byte characters would cross the limit.
  const std::string long_name(1500, 'n');
  char out[PATH_BUFFER_SIZE];
  EXPECT_EQ(path_normalize(long_name.c_str(), out, 1), 1);
  EXPECT_EQ(std::string(out).size(), 1023u);
  // 600 characters of two bytes make 1200 bytes, which is over the limit. As 1023 is odd, a cut at
  // exactly that point would split a character, so the result has to end earlier, at an even size.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";  // é
  path_normalize(accents.c_str(), out, 1);
  const std::string kept(out);
  EXPECT_LE(kept.size(), 1023u);
  EXPECT_EQ(kept.size() % 2, 0u) << "a character was split";
}

TEST(PathNormalize, AbsoluteTest) {
  EXPECT_EQ(path_is_absolute("\\x"), 1);
  EXPECT_EQ(path_is_absolute("/x"), 1);
  EXPECT_EQ(path_is_absolute("C:\\x"), 1);
  // On Windows this form is relative to the drive's current folder. Here it counts as absolute, in
  // line with path_normalize, which turns C:foo into C:\foo.
  EXPECT_EQ(path_is_absolute("C:x"), 1);
  EXPECT_EQ(path_is_absolute("x\\y"), 0);
  EXPECT_EQ(path_is_absolute("x"), 0);
  EXPECT_EQ(path_is_absolute(""), 0);
  EXPECT_EQ(path_is_absolute(nullptr), 0);
}

TEST(PathNormalize, StripSlashes) {
  char out[PATH_BUFFER_SIZE];
  EXPECT_EQ(path_strip_slashes(out, "//a/b//"), 0);
  EXPECT_STREQ(out, "a/b");
  EXPECT_EQ(path_strip_slashes(out, "\\x\\"), 0);
  EXPECT_STREQ(out, "x");
  // Input with nothing left after stripping is a failure, just like empty or null input.
  EXPECT_EQ(path_strip_slashes(out, "///"), -1);
  EXPECT_EQ(path_strip_slashes(out, ""), -1);
  EXPECT_EQ(path_strip_slashes(out, nullptr), -1);
  // 1022 characters is the longest name accepted, one less than path_normalize can put out.
  EXPECT_EQ(path_strip_slashes(out, std::string(1022, 'a').c_str()), 0);
  EXPECT_EQ(path_strip_slashes(out, std::string(1023, 'a').c_str()), -1);
  EXPECT_EQ(path_strip_slashes(out, std::string(5000, 'a').c_str()), -1);
}

struct match_case {
  const char16_t* pattern;
  const char16_t* name;
  int expected;
};

TEST(PathMatch, TableOfPatterns) {
  // Several rules differ from common wildcards. A '?' may match nothing, so a?c takes ac, but
  // directly after a star it needs a character, so a*? refuses a. A set has no ranges: [a-c] means
  // the three characters a, - and c. Both ! and ^ negate a set, and a set that is not closed does
  // not match. A backslash makes the next character literal and stands for itself at the end of
  // the pattern. Case matters.
  const match_case cases[] = {
      {u"*", u"", 1},        {u"*", u"anything", 1}, {u"a*c", u"abc", 1},   {u"a*c", u"ac", 1},
      {u"a*c", u"ab", 0},    {u"*c", u"cc", 1},      {u"*x", u"", 0},       {u"a*?", u"a", 0},
      {u"a**", u"a", 1},     {u"??", u"a", 1},       {u"??", u"ab", 1},     {u"??", u"", 1},
      {u"??", u"abc", 0},    {u"a?c", u"ac", 1},     {u"[!a]x", u"bx", 1},  {u"[!a]x", u"ax", 0},
      {u"[^a]x", u"ax", 0},  {u"[ab]", u"b", 1},     {u"[ab]", u"c", 0},    {u"[a-c]", u"b", 0},
      {u"[a-c]", u"-", 1},   {u"[ab", u"a", 0},      {u"[a]", u"", 0},      {u"\\*", u"*", 1},
      {u"\\*", u"a", 0},     {u"a\\", u"a\\", 1},    {u"abc", u"abc", 1},   {u"abc", u"abC", 0},
      {u"*.txt", u"a.txt", 1}, {u"*.txt", u"a.TXT", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_match(c.pattern, c.name), c.expected)
        << fs_text_from_utf16(c.pattern) << " vs " << fs_text_from_utf16(c.name);
  }
  EXPECT_EQ(path_match(nullptr, u"a"), 0);
}

TEST(PathMatch, ManyStarsStayFast) {
  // Backtracking would try some 10^20 splits here; the position set finishes at once.
  const std::u16string pattern = u"*a*a*a*a*a*a*a*a*a*a*b";
  const std::u16string name(1000, u'a');
  // Without a final b the answer is no only once every way of sharing out the letters is ruled
  // out; the name with the b added matches.
  EXPECT_EQ(path_match(pattern.c_str(), name.c_str()), 0);
  EXPECT_EQ(path_match(pattern.c_str(), (name + u"b").c_str()), 1);
}

TEST(LongPath, TableOfForms) {
  struct long_case {
    const char16_t* path;
    const char16_t* expected;
  };
  const long_case cases[] = {
      {u"\\tmp\\x", u"\\\\?\\\\tmp\\x"},
      {u"/tmp/x/", u"\\\\?\\\\tmp\\x"},
      {u"//tmp//x", u"\\\\?\\\\tmp\\x"},
      {u"\\a\\.\\b\\..\\c", u"\\\\?\\\\a\\c"},
      {u"\\..\\..\\a", u"\\\\?\\\\a"},
      {u"\\", u"\\\\?\\\\"},
      {u"\\a\\..", u"\\\\?\\\\"},
      {u"\\\\?\\\\x\\y", u"\\\\?\\\\x\\y"},
      {u"\\d\\name. ", u"\\\\?\\\\d\\name. "},  // a trailing dot and blank survive
  };
  for (const auto& c : cases) {
    char16_t out[FS_LONG_PATH_CAPACITY];
    const int32_t length = fs_long_path(c.path, out, FS_LONG_PATH_CAPACITY);
    // A failure gives length 0 and so an empty string, which no row expects.
    EXPECT_EQ(std::u16string(out, length > 0 ? length : 0), c.expected) << fs_text_from_utf16(c.path);
  }
}

TEST(LongPath, RelativeToTheCurrentFolderAndNativeForm) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string native;
  ASSERT_EQ(fs_native_path("sub\\file.txt", native), 0);
  // If the current folder is the root, its text is already a slash, and joining it as it is would
  // double the separator.
  EXPECT_EQ(native, std::string(cwd == std::string("/") ? "" : cwd) + "/sub/file.txt");
  ASSERT_EQ(fs_native_path("C:\\x", native), 0);  // no drives here: an ordinary name
  EXPECT_EQ(native, std::string(cwd == std::string("/") ? "" : cwd) + "/C:/x");
  ASSERT_EQ(fs_native_path("\\", native), 0);
  EXPECT_EQ(native, "/");
}

TEST(LongPath, Failures) {
  char16_t out[FS_LONG_PATH_CAPACITY];
  // The result would need only six units, four for the prefix and two for \x, so it is the
  // capacity itself that is refused when it is below 16.
  EXPECT_EQ(fs_long_path(u"\\x", out, 15), 0);
  EXPECT_EQ(last_runtime_error(), 22);
  EXPECT_EQ(fs_long_path(u"", out, FS_LONG_PATH_CAPACITY), 0);
  EXPECT_EQ(last_runtime_error(), 22);
  EXPECT_EQ(fs_long_path(nullptr, out, FS_LONG_PATH_CAPACITY), 0);
  EXPECT_EQ(last_runtime_error(), 22);
  // "\\?\\" and "\abcdefghijk" make 16 units: one more than a capacity of 16 holds with the terminator.
  EXPECT_EQ(fs_long_path(u"\\abcdefghijk", out, 16), 0);
  EXPECT_EQ(last_runtime_error(), 38);
  // Four units of prefix and eleven of path make 15, which with the terminator fill the capacity
  // of 16 exactly.
  EXPECT_EQ(fs_long_path(u"\\abcdefghij", out, 16), 15);
  const std::u16string too_long = u"\\" + std::u16string(1024, u'a');
  EXPECT_EQ(fs_long_path(too_long.c_str(), out, FS_LONG_PATH_CAPACITY), 0);
  EXPECT_EQ(last_runtime_error(), 38);
  std::string native;
  // Unlike fs_long_path, this function returns the error number itself, and 0 means success.
  EXPECT_EQ(fs_native_path(("/" + std::string(1040, 'a')).c_str(), native), 38);
}

TEST(LongPath, ContainmentIsCheckedByWholeComponents) {
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\dest\\a\\b"), 1);
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\dest"), 1);
  EXPECT_EQ(fs_path_is_inside("/dest/", "\\dest\\a"), 1);
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\dest\\a\\..\\b"), 1);
  // Dots are resolved before the comparison: this path becomes \etc\passwd, while \dest\a\..\b
  // above becomes \dest\b and stays inside.
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\dest\\..\\etc\\passwd"), 0);
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\dest\\a\\..\\..\\x"), 0);
  // The names share their first letters but not a whole component.
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\destination"), 0);
  EXPECT_EQ(fs_path_is_inside("\\dest", "\\"), 0);
  EXPECT_EQ(fs_path_is_inside("\\", "\\anything"), 1);
  EXPECT_EQ(fs_path_is_inside("\\dest", ""), 0);
  // What path_normalize leaves as it is the containment check sees through.
  char normal[PATH_BUFFER_SIZE];
  path_normalize("\\dest\\sub\\..\\..\\escape", normal, 1);
  EXPECT_STREQ(normal, "\\dest\\sub\\..\\..\\escape");
  // The text still begins with \dest, so comparing prefixes would call it inside. Resolved, it is
  // \escape.
  EXPECT_EQ(fs_path_is_inside("\\dest", normal), 0);
}

TEST(PathText, RoundTripsEveryByteSequence) {
  // Valid UTF-8 is mixed with stray bytes, an overlong form, an encoded surrogate and a cut
  // sequence. Each has to come back unchanged, because a name altered on the way would no longer
  // find its file.
  const std::string samples[] = {
      "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80 four bytes", "latin1 \xE9t\xE9", "\xFF\xFE", "\xC0\xAF overlong",
      "\xED\xA0\x80 encoded surrogate", "cut \xE2\x82",
  };
  for (const std::string& s : samples) {
    std::u16string wide;
    ASSERT_TRUE(fs_text_to_utf16(s.c_str(), wide));
    EXPECT_EQ(fs_text_from_utf16(wide), s);
  }
  std::u16string wide;
  ASSERT_TRUE(fs_text_to_utf16("\xC3\xA9\xE9", wide));
  // A byte that is not part of valid UTF-8 becomes the low surrogate DC00 plus the byte, so E9
  // gives DCE9. Valid text does not produce a lone surrogate, so the way back is unambiguous.
  EXPECT_EQ(wide, (std::u16string{0x00E9, 0xDCE9}));
  // A high surrogate cannot come from that mapping, so no byte belongs to it and U+FFFD is written
  // in its place.
  EXPECT_EQ(fs_text_from_utf16(u"\xD800x"), "\xEF\xBF\xBDx");  // a lone high surrogate
  EXPECT_FALSE(fs_text_to_utf16(std::string(1025, 'a').c_str(), wide));
  EXPECT_TRUE(fs_text_to_utf16(std::string(1024, 'a').c_str(), wide));
}

TEST(StrFormat, KeepsWholeTextsOnly) {
  char buffer[4];
  EXPECT_EQ(str_snprintf(buffer, sizeof buffer, "%s", "abc"), 3);
  EXPECT_STREQ(buffer, "abc");
  // A text of exactly the buffer's size is cut as well: a failure like any longer text.
  EXPECT_EQ(str_snprintf(buffer, sizeof buffer, "%s", "abcd"), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(str_snprintf(buffer, sizeof buffer, "%s", "abcdef"), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(str_snprintf(buffer, sizeof buffer, "%d", 12), 2);
  EXPECT_STREQ(buffer, "12");

  char untouched[4] = "xyz";
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was. A null
  // format leaves it alone as well.
  EXPECT_EQ(str_snprintf(untouched, 0, "%s", "a"), 0);
  EXPECT_STREQ(untouched, "xyz");
  const char* no_format = nullptr;
  EXPECT_EQ(str_snprintf(untouched, sizeof untouched, no_format), 0);
  EXPECT_STREQ(untouched, "xyz");
  EXPECT_EQ(str_snprintf(nullptr, 4, "%s", "a"), 0);

  wchar_t wide[4];
  EXPECT_EQ(str_snwprintf(wide, 4, L"%ls", L"abc"), 3);
  EXPECT_STREQ(wide, L"abc");
  // The wide version reports a cut text with -1, not with 0, so callers cannot share one failure
  // test.
  EXPECT_EQ(str_snwprintf(wide, 4, L"%ls", L"abcd"), -1);
}

}  // namespace

// ---- host-name length ------------------------------------------------------------------------------

namespace {

struct report {
  int32_t code;
  int32_t level;
  std::string format;
  std::string text;
};

// Has the variadic form of an event reporter, but reads exactly one argument and takes it as a
// string. It fits only formats with a single %s, such as the one the length check sends.
int capture_report(void* user, int32_t code, int32_t level, const char*, const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* text = va_arg(args, const char*);
  va_end(args);
  static_cast<std::vector<report>*>(user)->push_back({code, level, format, text});
  return 0;
}

TEST(HostNameLength, LongNamesAreReportedWithCode60148) {
  std::vector<report> reports;
  // The empty braces clear the callbacks, so whatever a test does not set is null.
  tecl_callbacks callbacks{};
  callbacks.event_reporter = {capture_report, &reports};
  // 128 is the longest name allowed. An empty name passes too, since only the length is checked.
  EXPECT_EQ(net_check_host_name_length(std::string(128, 'h').c_str(), &callbacks), 1);
  EXPECT_EQ(net_check_host_name_length("", &callbacks), 1);
  EXPECT_TRUE(reports.empty());

  const std::string long_name(129, 'h');
  EXPECT_EQ(net_check_host_name_length(long_name.c_str(), &callbacks), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 60148);
  EXPECT_EQ(reports[0].level, 0);
  // The finished message travels as the value of a fixed format, so a percent sign or quote in the
  // host name is not read as part of the format.
  EXPECT_EQ(reports[0].format, "msg='%s'");
  EXPECT_EQ(reports[0].text, "The channel target host name [" + long_name + "] cannot be longer than 128\n");

  EXPECT_EQ(net_check_host_name_length(std::string(1000, 'x').c_str(), &callbacks), 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].text.size(), 255u) << "cut to 255 characters";

  // Without a reporter, or without callbacks at all, the answer is still 0; only the report is
  // left out.
  tecl_callbacks silent{};
  EXPECT_EQ(net_check_host_name_length(long_name.c_str(), &silent), 0);
  EXPECT_EQ(net_check_host_name_length(long_name.c_str(), nullptr), 0);
}

}  // namespace
