/*
 * Parses texts into trees of counted values and checks result codes, positions, decoded contents
 * and the value functions themselves. A successful parse hands the caller a root, and releasing
 * that root also releases what it holds, so items and strings reached through it are borrowed. The
 * helpers parse_result and OneItem take care of that release; the longer tests do it at their end.
 * A failed parse must leave the root pointer null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/session/json_tree.h"

namespace {

// The low bits hold the depth limit, here 25 as in the default, and bit 16 allows comments.
const uint32_t k_comments = (1u << 16) | 25u;

// Parses text; returns the tree error, releasing any tree.
int32_t parse_result(const std::string& text, const uint32_t* options = nullptr) {
  json_value* root = nullptr;
  const int32_t result = json_parse_text(&root, text.data(), text.size(), options, nullptr);
  if (result == JSON_TREE_OK) {
    EXPECT_NE(root, nullptr);
    json_value_release(root);
  } else {
    EXPECT_EQ(root, nullptr);
  }
  return result;
}

// The single item of a one-item array text.
struct OneItem {
  json_value* root = nullptr;
  // Borrowed from root. It stays null when the text fails to parse or the root is not an array of
  // exactly one item.
  json_value* item = nullptr;
  explicit OneItem(const std::string& text) {
    EXPECT_EQ(json_parse_text(&root, text.data(), text.size(), nullptr, nullptr), JSON_TREE_OK) << text;
    json_array_table* items = json_get_items(root);
    if (items != nullptr && items->count == 1) item = items->items[0];
  }
  ~OneItem() { json_value_release(root); }
  // Returns a copy, so the text outlives a temporary OneItem. The length comes from the string
  // itself, which keeps embedded zero bytes.
  std::string text() const {
    const json_string* s = item != nullptr ? static_cast<const json_string*>(item->payload) : nullptr;
    return s != nullptr && json_value_kind(item) == JSON_KIND_STRING
               ? std::string(json_string_text(s), static_cast<size_t>(s->length))
               : std::string("<not a string>");
  }
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// The table pins the parser's own dialect, which differs from the JSON grammar in places: "[1.]"
// is accepted and "[0e5]" is refused with 15. A root must be an array or object, hence 11 for
// "12". Texts shorter than two characters give 2 whatever they contain.
TEST(JsonTree, ResultCodesOfWellFormedAndMalformedTexts) {
  struct Case {
    const char* text;
    int32_t result;
  };
  const Case cases[] = {
      // accepted
      {"{\"a\":1}", 0}, {"[]", 0}, {"{}", 0}, {" [ 1 , 2 ] ", 0}, {"[true,false,null]", 0},
      {"[1.]", 0}, {"[1. ]", 0}, {"[-0]", 0}, {"[1e+5,2E-3,0.5e1]", 0}, {"{\"\":\"\"}", 0},
      {"[\"/*not a comment*/\"]", 0}, {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", 0},
      // numbers
      {"[0e5]", 15}, {"[01]", 15}, {"[-]", 15}, {"[1e]", 15}, {"[1e+]", 15}, {"[--1]", 15}, {"[+1]", 17},
      {"[1.x]", 11},
      // escapes and surrogates
      {"[\"\\x\"]", 13}, {"[\"\\uZZZZ\"]", 14}, {"[\"\\udc00\"]", 14}, {"[\"\\ud83d\"]", 14},
      {"[\"\\ud83dx\"]", 14}, {"[\"\\ud83d\\u0041\"]", 14}, {"[\"\\ud83d\\n\"]", 14},
      // raw control characters
      {"[\"a\tb\"]", 11}, {"[\"a\nb\"]", 11}, {"[\"a\x01\"]", 11}, {"[\x01]", 17}, {"[1]\x7f", 11},
      // keywords
      {"[tru]", 12}, {"[nul]", 12}, {"[fals]", 12}, {"[truex]", 11}, {"[1,True]", 11},
      // structure
      {"[1,]", 11}, {"[1}", 17}, {"{\"a\":1]", 17}, {"{\"a\" 1}", 19}, {"{1:2}", 18}, {"{\"a\":1,}", 18},
      {"[1]]", 17}, {"[1],", 7}, {"[1] [2]", 11}, {"[}", 17}, {"}{", 17}, {"12", 11}, {"\"ab\"", 11},
      {"[1/*c*/]", 7},
      // truncated
      {"[1", 17}, {"{\"a\":", 17}, {"{\"a\"", 17}, {"[\"abc", 17}, {"[\"\\u00", 17}, {"  ", 10},
      {"x", 2}, {"", 2},
  };
  // Each text passes through std::string, which ends at the first zero byte, so a case with an
  // embedded zero cannot be added to this table.
  for (const Case& c : cases) EXPECT_EQ(parse_result(c.text), c.result) << c.text;
}

TEST(JsonTree, NestingDepthLimit) {
  // Without options the limit is 25 levels.
  EXPECT_EQ(parse_result(nested(25)), JSON_TREE_OK);
  EXPECT_EQ(parse_result(nested(26)), 16);
}

TEST(JsonTree, DepthAndCommentsFromOptions) {
  const uint32_t depth3 = 3;
  EXPECT_EQ(parse_result(nested(3), &depth3), JSON_TREE_OK);
  EXPECT_EQ(parse_result(nested(4), &depth3), 16);
  // Objects count as levels too: array, object, array, array makes four, one above the limit of 3.
  EXPECT_EQ(parse_result("[{\"a\":[[1]]}]", &depth3), 16);
  const uint32_t depth200 = 200;  // a stack beyond the built-in one
  EXPECT_EQ(parse_result(nested(200), &depth200), JSON_TREE_OK);
  EXPECT_EQ(parse_result(nested(201), &depth200), 16);

  for (const char* text : {"[1/*c*/]", "/* lead */ [1]", "[1]/*trail*/", "[1,/*c*/2]", "{/*c*/}",
                           "{\"a\"/*c*/:/*c*/1/*c*/}", "[\"x\"/**/,true/***/]", "[/* * / */]"})
    EXPECT_EQ(parse_result(text, &k_comments), JSON_TREE_OK) << text;
  // An unclosed comment gives the same code as a truncated text, even though the root array is
  // complete.
  EXPECT_EQ(parse_result("[1]/*open", &k_comments), 17);
  // The option covers block comments only; a line comment is still an unexpected character.
  EXPECT_EQ(parse_result("[1//x\n]", &k_comments), 11);
  EXPECT_EQ(parse_result("[tru/**/e]", &k_comments), 12);  // a comment cannot split a keyword
  EXPECT_EQ(parse_result("[1]/*c*/,", &k_comments), 7);
}

TEST(JsonTree, ObjectMembersAndValuesInOrder) {
  const std::string text = "{\"a\":1,\"b\":[true,null,\"x\",2.5,false],\"c\":{},\"a\":-7,\"d\":2147483648}";
  json_value* root = nullptr;
  json_position pos{};
  ASSERT_EQ(json_parse_text(&root, text.data(), text.size(), nullptr, &pos), JSON_TREE_OK);
  // The second "a" counts as a key of its own. The ten values are the five member values and the
  // five items of "b"; the root is not counted.
  EXPECT_EQ(pos.keys, 5);
  EXPECT_EQ(pos.values, 10);
  EXPECT_EQ(pos.error, 0);
  ASSERT_TRUE(json_is_object(root));

  json_members_iter iter;
  ASSERT_EQ(json_members_iter_begin(json_get_members(root), &iter), 0);
  std::string keys;
  while (json_member* m = json_members_iter_next(&iter)) keys += json_string_text(json_member_key(m));
  // Iteration follows the document and keeps the duplicate key, whereas the lookup below stops at
  // its first occurrence.
  EXPECT_EQ(keys, "abcad");

  int32_t n = 0;
  EXPECT_TRUE(json_get_int32(json_object_find(root, "a"), &n));  // the first "a"
  EXPECT_EQ(n, 1);
  double big = 0;
  EXPECT_EQ(json_value_kind(json_object_find(root, "d")), JSON_KIND_DOUBLE);  // beyond 32 bits: kept as double
  EXPECT_TRUE(json_get_double(json_object_find(root, "d"), &big));
  EXPECT_EQ(big, 2147483648.0);

  json_array_table* b = json_get_items(json_object_find(root, "b"));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->count, 5u);
  int truth = 0;
  EXPECT_TRUE(json_get_bool(b->items[0], &truth));
  EXPECT_EQ(truth, 1);
  EXPECT_EQ(json_value_kind(b->items[1]), JSON_KIND_NULL);
  EXPECT_STREQ(json_get_string(b->items[2]), "x");
  double d = 0;
  EXPECT_TRUE(json_get_double(b->items[3], &d));
  EXPECT_EQ(d, 2.5);
  // truth still holds 1 from the first item, so the 0 expected next shows that the getter wrote
  // it.
  EXPECT_TRUE(json_get_bool(b->items[4], &truth));
  EXPECT_EQ(truth, 0);

  json_value* c = json_object_find(root, "c");
  ASSERT_TRUE(json_is_object(c));
  // An empty object still has a member table, with a count of 0.
  EXPECT_EQ(json_get_members(c)->count, 0u);
  // Asking a value of another kind for its string gives null.
  EXPECT_EQ(json_get_string(c), nullptr);
  EXPECT_EQ(json_object_find(root, "missing"), nullptr);
  json_value_release(root);
}

TEST(JsonTree, NumbersAndTextsDecode) {
  EXPECT_EQ(OneItem("[\"\\u00e9\"]").text(), "\xC3\xA9");
  // The code points cover one, two and three UTF-8 bytes; U+07FF is the last one that fits two.
  EXPECT_EQ(OneItem("[\"\\u0041\\u07ff\\uFFFF\"]").text(), "A\xDF\xBF\xEF\xBF\xBF");
  // The pair combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes four UTF-8 bytes.
  EXPECT_EQ(OneItem("[\"\\ud83d\\ude00\"]").text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(OneItem("[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]").text(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(OneItem("[\"a\\u0000b\"]").text(), std::string("a\0b", 3));
  // Raw bytes from 0x7f up pass through a string unchanged, although 0x7f is refused outside one.
  EXPECT_EQ(OneItem("[\"\xC3\xA9 \x7f\"]").text(), "\xC3\xA9 \x7f");
  const std::string long_text(10000, 'q');  // beyond the parser's built-in buffer
  EXPECT_EQ(OneItem("[\"" + long_text + "\"]").text(), long_text);

  struct Number {
    const char* text;
    int32_t kind;
    double value;
  };
  // The limits of int32_t stay integers, and one below the lower limit becomes a double. A point
  // or exponent makes a double even of a whole number such as 1e+5.
  for (const Number& n : {Number{"[-0]", JSON_KIND_INTEGER, 0}, Number{"[0]", JSON_KIND_INTEGER, 0},
                          Number{"[-2147483648]", JSON_KIND_INTEGER, -2147483648.0},
                          Number{"[2147483647]", JSON_KIND_INTEGER, 2147483647.0},
                          Number{"[-2147483649]", JSON_KIND_DOUBLE, -2147483649.0},
                          Number{"[1.]", JSON_KIND_DOUBLE, 1.0}, Number{"[1e+5]", JSON_KIND_DOUBLE, 1e5},
                          Number{"[-1.25E-2]", JSON_KIND_DOUBLE, -0.0125}, Number{"[0.0]", JSON_KIND_DOUBLE, 0}}) {
    OneItem item(n.text);
    EXPECT_EQ(json_value_kind(item.item), n.kind) << n.text;
    // Starts at -1, which no case expects, so a getter that writes nothing is noticed. The getter
    // also has to convert integer values.
    double d = -1;
    EXPECT_TRUE(json_get_double(item.item, &d)) << n.text;
    EXPECT_EQ(d, n.value) << n.text;
  }
}

TEST(JsonTree, ArgumentsPositionAndReaderErrors) {
  json_value* root = nullptr;
  EXPECT_EQ(json_parse_text(nullptr, "[]", 2, nullptr, nullptr), JSON_TREE_ERROR_ARGUMENTS);
  EXPECT_EQ(json_parse_text(&root, nullptr, 2, nullptr, nullptr), JSON_TREE_ERROR_ARGUMENTS);
  EXPECT_EQ(json_parse_stream(&root, nullptr, nullptr, nullptr, nullptr), JSON_TREE_ERROR_ARGUMENTS);

  json_position pos{};
  const std::string bad = "{\n  \"a\": [1,\n  2, x]}";
  EXPECT_EQ(json_parse_text(&root, bad.data(), bad.size(), nullptr, &pos), 11);
  EXPECT_EQ(pos.line, 3);
  // Lines and columns count from 1, and x is the sixth character of the third line. The offset is
  // the number of characters read including x: 2 + 11 + 6 = 19.
  EXPECT_EQ(pos.column, 6);
  EXPECT_EQ(pos.offset, 19);
  EXPECT_EQ(pos.error, 11);
  EXPECT_EQ(pos.keys, 1);
  EXPECT_EQ(pos.values, 3);  // the array, 1 and 2 were added; nothing built survives
  EXPECT_EQ(root, nullptr);

  // Found by fuzzing: a text refused as too short left the caller's position as it was.
  json_position stale{7, 7, 7, 7, 7, 7};
  EXPECT_EQ(json_parse_text(&root, "[", 1, nullptr, &stale), JSON_TREE_ERROR_LIMIT);
  EXPECT_EQ(stale.error, JSON_TREE_ERROR_LIMIT);
  EXPECT_EQ(stale.offset, 0);
  EXPECT_EQ(stale.line, 1);

  struct Failing {
    // Number of calls that still succeed. With 3, the reader delivers three opening brackets one
    // byte at a time and fails on the fourth call.
    int left;
    static int32_t read(void* context, char* buffer, size_t* length) {
      auto* self = static_cast<Failing*>(context);
      if (self->left-- == 0) return 99;
      *buffer = '[';
      *length = 1;
      return 0;
    }
  } failing{3};
  // The reader's own code comes back unchanged, and the arrays already opened are not handed out.
  EXPECT_EQ(json_parse_stream(&root, Failing::read, &failing, nullptr, nullptr), 99);
  EXPECT_EQ(root, nullptr);
}

TEST(JsonValue, CountsTablesAndStatics) {
  json_value* shared = json_string_new("s", 1);
  json_value* a = json_array_new();
  json_value* b = json_array_new();
  ASSERT_EQ(json_array_append(json_get_items(a), shared), JSON_TREE_OK);
  ASSERT_EQ(json_array_append(json_get_items(b), shared), JSON_TREE_OK);
  // Each table that holds the value adds one to its count, and creating it adds none, so the test
  // needs no release of its own for the string.
  EXPECT_EQ(shared->refcount, 2);
  json_value_release(a);  // b still holds the string
  EXPECT_EQ(shared->refcount, 1);
  EXPECT_STREQ(json_get_string(json_get_items(b)->items[0]), "s");

  json_array_table* items = json_get_items(b);
  // The string is item 0, so the integers 1 to 99 land at the index equal to their value.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(json_array_append(items, json_int_new(i)), JSON_TREE_OK);
  EXPECT_EQ(items->count, 100u);
  EXPECT_GT(items->capacity, items->count);
  // Setting past the end extends the table: 150 + 1 = 151 entries, with null pointers in the gap
  // from 100 to 149.
  ASSERT_EQ(json_array_set(items, 150, json_null_value()), JSON_TREE_OK);
  EXPECT_EQ(items->count, 151u);
  EXPECT_EQ(items->items[120], nullptr);
  ASSERT_EQ(json_array_set(items, 1, json_double_new(1.5)), JSON_TREE_OK);  // replaces and frees 1
  // A capacity below the 151 entries in use is refused, which is why the table is cleared before
  // its capacity goes to 0 further down.
  EXPECT_EQ(json_array_reserve(items, 10), JSON_TREE_ERROR_LIMIT);
  EXPECT_EQ(json_array_reserve(items, 400), JSON_TREE_OK);
  EXPECT_EQ(items->capacity, 400u);
  json_array_clear(items, 1);
  EXPECT_EQ(items->count, 0u);
  EXPECT_EQ(json_array_reserve(items, 0), JSON_TREE_OK);
  EXPECT_EQ(items->items, nullptr);
  json_value_release(b);

  // Statics are shared and never freed.
  EXPECT_EQ(json_int_new(0), json_int_new(0));
  EXPECT_EQ(json_string_new("", 0), json_string_new(nullptr, 0));
  EXPECT_STREQ(json_get_string(json_string_new("", 0)), "");
  EXPECT_EQ(json_double_new(0.0), json_double_new(0.0));
  // -0.0 == 0.0 holds in C++, so a plain comparison would pick the shared zero and lose the sign.
  json_value* minus_zero = json_double_new(-0.0);
  EXPECT_NE(minus_zero, json_double_new(0.0));
  json_value_release(minus_zero);
  json_value_release(json_null_value());
  json_value_release(json_int_new(0));
  // The static null is still usable after a release.
  EXPECT_EQ(json_value_kind(json_null_value()), JSON_KIND_NULL);

  EXPECT_EQ(json_members_iter_begin(nullptr, nullptr), 1);
  // No new value can be made of the null kind; json_null_value hands out the shared one.
  EXPECT_EQ(json_value_new(JSON_KIND_NULL, 0), nullptr);
  json_value* object = json_object_new();
  EXPECT_EQ(json_members_append(json_get_members(object), json_int_new(0), json_null_value()),
            JSON_TREE_ERROR_ARGUMENTS);  // keys are strings
  json_value_release(object);
}
