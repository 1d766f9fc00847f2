// The property table: interning, block sizes, removal, copying, escaping, listing order and
// thread-safety of returned texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/platform/prop_table.h"
#include "engine/platform/prop_table_internal.h"
#include "tests/engine/support/EngineThreads.h"

using engine_test::Registered;
using engine_test::start_thread;

namespace {

// prop_table_copy leaves out names that do not start with this prefix, compared with case, so the
// tests build names on it to decide what can reach a copy.
const std::string P = PROP_ENGINE_PREFIX;

// unique_ptr does not run its deleter on a null pointer, so a Table may also hold the null that
// prop_table_copy returns for an empty table.
struct TableDeleter {
  void operator()(prop_table* t) const { prop_table_free(t); }
};
using Table = std::unique_ptr<prop_table, TableDeleter>;

// Collects the walk into strings of its own, so the result stays usable after the table changes.
// The callback returns 0 to keep the walk going, and the walk's own count must match the number of
// calls.
std::vector<std::pair<std::string, std::string>> listing(prop_table* t) {
  std::vector<std::pair<std::string, std::string>> out;
  const int32_t n = prop_for_each(
      t,
      [](void* user, const char* name, const char* value) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(user)->emplace_back(name, value);
        return 0;
      },
      &out);
  EXPECT_EQ(n, static_cast<int32_t>(out.size()));
  return out;
}

// Repeats the table's lookup by hand to reach the node: hash, mask to a bucket, then length and
// bytes along the chain. Null can mean no such name, no value, or a value held outside a private
// block, so callers set the property first to know which one they see.
const prop_block* value_block(prop_table* t, const char* name) {
  const int32_t length = static_cast<int32_t>(strlen(name));
  for (prop_node* n = t->buckets[prop_hash_name(name, length) & (PROP_BUCKETS - 1)]; n != nullptr; n = n->next) {
    if (n->length == length && memcmp(n->text, name, static_cast<size_t>(length)) == 0) {
      return n->value != nullptr ? n->value->block : nullptr;
    }
  }
  return nullptr;
}

class PropTable : public ::testing::Test {
 protected:
  // Declared before table_, so it is built first and destroyed last: the table is created and
  // freed within its lifetime. An unregistered thread gets nothing out of a table, as the last
  // test shows.
  Registered self_;
  Table table_{prop_table_create()};
  prop_table* t() { return table_.get(); }
};

}  // namespace

TEST(PropHash, PosixChecksumAndBucket) {
  // With no input the checksum register is still zero, and the final complement turns it into all
  // ones.
  EXPECT_EQ(prop_hash_name("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(prop_hash_name("abc", 3), 0x48AA78A2u);
  // The bucket is the low 11 bits of the hash: 0x48AA78A2 ends in 0x8A2, and masking with 0x7FF
  // leaves 0xA2, which is 162.
  EXPECT_EQ(prop_hash_name("abc", 3) & 0x7FF, 162u);
  EXPECT_EQ(prop_hash_name("123456789", 9), 930766865u);  // what `cksum` prints for it
}

TEST_F(PropTable, EqualShortValuesAreStoredOnceAndShared) {
  ASSERT_NE(t(), nullptr);
  ASSERT_EQ(prop_set(t(), "a", "value"), 1);
  const int32_t used = t()->pool_used;
  ASSERT_EQ(prop_set(t(), "a", "value"), 1);
  EXPECT_EQ(t()->pool_used, used);
  ASSERT_EQ(prop_set(t(), "b", "value"), 1);
  // The letter and its terminating zero make two bytes; "value" is found in the pool and not
  // stored again.
  EXPECT_EQ(t()->pool_used, used + 2);  // only the name "b" is new
  // Compares the addresses, not the characters: both properties must hand out the one stored text.
  EXPECT_EQ(prop_get(t(), "a"), prop_get(t(), "b"));
  // A value text can be another property's name at the same time.
  ASSERT_EQ(prop_set(t(), "value", "x"), 1);
  EXPECT_STREQ(prop_get(t(), "a"), "value");
  EXPECT_STREQ(prop_get(t(), "value"), "x");
  EXPECT_EQ(prop_get(t(), "A"), nullptr);  // names are case-sensitive
}

// Setting an empty or null value is a removal, and its result tells whether there was something to
// remove: 1 the first time, 0 after that. Removal gives no pool space back, and adding the same
// name and value again finds the old texts, so pool_used stays level throughout.
TEST_F(PropTable, EmptyValueRemovesAndThePoolKeepsTheTexts) {
  prop_set(t(), "name", "v1");
  const int32_t used = t()->pool_used;
  EXPECT_EQ(prop_set(t(), "name", ""), 1);
  EXPECT_EQ(prop_get(t(), "name"), nullptr);
  EXPECT_TRUE(listing(t()).empty());
  EXPECT_EQ(t()->pool_used, used);
  EXPECT_EQ(prop_set(t(), "name", nullptr), 0);  // nothing left to remove
  EXPECT_EQ(prop_remove(t(), "name"), 0);
  prop_set(t(), "name", "v1");
  EXPECT_EQ(prop_remove(t(), "name"), 1);
  EXPECT_EQ(t()->pool_used, used);
}

// The calls run while the array is being filled, in the order written; the loop afterwards merely
// compares the stored results. A refused call returns 0, the same as a removal that found nothing.
TEST_F(PropTable, RefusedArguments) {
  struct Case {
    const char* what;
    int32_t result;
  } cases[] = {
      {"null table", prop_set(nullptr, "a", "b")},
      {"null name", prop_set(t(), nullptr, "b")},
      {"empty name", prop_set(t(), "", "b")},
      {"remove null name", prop_remove(t(), nullptr)},
      {"remove null table", prop_remove(nullptr, "a")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
  EXPECT_EQ(prop_get(t(), ""), nullptr);
  EXPECT_EQ(prop_get(t(), nullptr), nullptr);
  EXPECT_EQ(prop_get_copy(t(), "missing"), nullptr);
}

// A null table must give null even when the process environment holds a variable of that name. The
// variable is removed again because the environment is shared by the whole test process.
TEST_F(PropTable, NullTableDoesNotReadTheEnvironment) {
  setenv("TESSARIN_PROP_TEST_VARIABLE", "from-environment", 1);
  EXPECT_EQ(prop_get(nullptr, "TESSARIN_PROP_TEST_VARIABLE"), nullptr);
  unsetenv("TESSARIN_PROP_TEST_VARIABLE");
}

// Follows one property through four values. The first long text goes to the pool; replacing it
// moves the value to a private block, which grows for a longer text and does not shrink for a
// short one.
TEST_F(PropTable, LongValuesGoToPrivateBlocksOfDesignedCapacity) {
  const std::string first(3000, 'a'), second(3000, 'b'), third(5000, 'c'), small = "short";
  prop_set(t(), "big", first.c_str());
  EXPECT_EQ(value_block(t(), "big"), nullptr);  // a first long value goes into the pool
  const char* first_text = prop_get(t(), "big");

  prop_set(t(), "big", second.c_str());
  ASSERT_NE(value_block(t(), "big"), nullptr);
  // The arithmetic of the next step also fits here with no earlier block: 0 + 3000 + 1 rounds down
  // to 0, and adding 4096 gives 4096.
  EXPECT_EQ(value_block(t(), "big")->capacity, 4096u);
  const char* second_text = prop_get(t(), "big");
  EXPECT_EQ(second_text, second);

  prop_set(t(), "big", third.c_str());
  ASSERT_NE(value_block(t(), "big"), nullptr);
  EXPECT_EQ(value_block(t(), "big")->capacity, 12288u);  // (4096 + 5000 + 1) rounded down to 8192, + 4096
  EXPECT_EQ(std::string(prop_get(t(), "big")), third);

  prop_set(t(), "big", small.c_str());  // stays in a block of the same capacity
  EXPECT_EQ(value_block(t(), "big")->capacity, 12288u);
  EXPECT_STREQ(prop_get(t(), "big"), "short");

  // Texts handed out earlier are unchanged (and alive, which the sanitizer build checks).
  EXPECT_EQ(std::string(first_text), first);
  // second_text points into the 4096-byte block that the third value replaced. Overwriting or
  // freeing that block on replacement would show here.
  EXPECT_EQ(std::string(second_text), second);
}

// Pointers from prop_get have to stay good while the pool grows, so growth may not move texts that
// are already stored.
TEST_F(PropTable, ReturnedTextsSurvivePoolGrowth) {
  prop_set(t(), "kept", "original");
  const char* kept = prop_get(t(), "kept");
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "name" + std::to_string(i);
    // The values repeat after 26 letters and are stored once, so the names do most of the filling:
    // "name0" to "name4999" with their terminators come to 43890 bytes.
    ASSERT_EQ(prop_set(t(), name.c_str(), std::string(40, static_cast<char>('a' + i % 26)).c_str()), 1);
  }
  EXPECT_GT(t()->pool_capacity, PROP_POOL_STEP);
  EXPECT_STREQ(kept, "original");
  // The same address as before the growth, not just an equal text.
  EXPECT_EQ(prop_get(t(), "kept"), kept);
  char* copy = prop_get_copy(t(), "name4999");
  ASSERT_NE(copy, nullptr);
  // 4999 % 26 is 7, so the expected letter is 'h'. Unlike the pointer from prop_get, this copy
  // belongs to the caller and is released with free.
  EXPECT_EQ(std::string(copy), std::string(40, static_cast<char>('a' + 4999 % 26)));
  free(copy);
}

TEST_F(PropTable, ListingOrderFollowsBucketLengthAndNewestFirst) {
  std::vector<std::string> names;
  // The run of 0 to 6 'x' varies the lengths, while the number at the end keeps the 300 names
  // distinct.
  for (int i = 0; i < 300; ++i) names.push_back(P + "n" + std::string(static_cast<size_t>(i % 7), 'x') + std::to_string(i));
  for (const auto& n : names) prop_set(t(), n.c_str(), "1");
  // Expected: bucket ascending, then length ascending, then the newest first.
  std::vector<std::tuple<uint32_t, size_t, int, std::string>> keyed;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& n = names[i];
    // The index is negated so that an ascending sort puts the later insertion first. It differs
    // for each name, so the name itself does not decide the order.
    keyed.emplace_back(prop_hash_name(n.c_str(), static_cast<int32_t>(n.size())) & 0x7FF, n.size(),
                       -static_cast<int>(i), n);
  }
  std::sort(keyed.begin(), keyed.end());
  const auto listed = listing(t());
  ASSERT_EQ(listed.size(), names.size());
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].first, std::get<3>(keyed[i])) << i;

  // A callback may read the same table; a non-zero result stops the walk.
  EXPECT_EQ(prop_for_each(
                t(),
                [](void* user, const char* name, const char*) -> int {
                  // A lookup from inside the walk must neither block nor miss. One miss would
                  // return 1, stop the walk and turn the expected 300 into -1.
                  return prop_get(static_cast<prop_table*>(user), name) == nullptr ? 1 : 0;
                },
                t()),
            300);
  EXPECT_EQ(prop_for_each(t(), [](void*, const char*, const char*) { return 1; }, nullptr), -1);
}

TEST_F(PropTable, SerializeWritesNameEqualsValueLines) {
  // Gives a line of 6005 characters with "long=" in front, which must arrive uncut.
  const std::string long_value(6000, 'v');
  prop_set(t(), "short", "1");
  prop_set(t(), "long", long_value.c_str());
  std::vector<std::string> lines;
  EXPECT_EQ(prop_serialize(
                t(),
                [](void* user, const char* line) {
                  static_cast<std::vector<std::string>*>(user)->push_back(line);
                  return 0;
                },
                &lines),
            2);
  // Lines come in bucket order, which depends on the hashes, so they are sorted before comparing.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"long=" + long_value, "short=1"}));
  EXPECT_EQ(prop_serialize(t(), [](void*, const char*) { return 1; }, nullptr), -1);
}

TEST_F(PropTable, CopyKeepsEnginePropertiesAndEscapesMultiLineValues) {
  prop_set(t(), (P + "password").c_str(), "secret");
  prop_set(t(), (P + "servers").c_str(), "a,b");
  prop_set(t(), "other.name", "x");
  // "\r\n" and "\n\n" each count as one break, so three lines come out joined by two separators of
  // backslash, backslash, 'n'.
  prop_set(t(), (P + "files").c_str(), "a\r\nb\n\nc");
  prop_set(t(), (P + "url_list").c_str(), "single line");
  prop_set(t(), (P + "mode").c_str(), "line1\nline2");  // not a multi-line name: copied unchanged
  Table copy{prop_table_copy(t())};
  ASSERT_NE(copy, nullptr);
  const auto listed = listing(copy.get());
  // Four of the six remain: "servers" is on the exclusion list and "other.name" lacks the prefix.
  // The password is copied in clear, since masking belongs to prop_log_value and not to the copy.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_STREQ(prop_get(copy.get(), (P + "password").c_str()), "secret");
  EXPECT_EQ(prop_get(copy.get(), (P + "servers").c_str()), nullptr);
  EXPECT_EQ(prop_get(copy.get(), "other.name"), nullptr);
  EXPECT_STREQ(prop_get(copy.get(), (P + "files").c_str()), "a\\\\nb\\\\nc");
  EXPECT_STREQ(prop_get(copy.get(), (P + "url_list").c_str()), "single line");
  EXPECT_STREQ(prop_get(copy.get(), (P + "mode").c_str()), "line1\nline2");
}

// Callers have to tell two results apart: null when the source holds nothing, and an empty table
// when it held properties but none may be copied.
TEST_F(PropTable, CopyOfLeftOutOnlyIsEmptyAndOfEmptyIsNull) {
  EXPECT_EQ(prop_table_copy(t()), nullptr);
  prop_set(t(), (P + "servers").c_str(), "a");
  prop_set(t(), "elsewhere", "b");
  Table copy{prop_table_copy(t())};
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(listing(copy.get()).empty());
  // The prefix compares exactly; the lists ignore case.
  prop_table* upper = prop_table_create();
  prop_set(upper, "COM.tessarin.interactivetransfer.engine.mode", "x");
  prop_set(upper, (P + "SERVERS").c_str(), "y");
  Table upper_copy{prop_table_copy(upper)};
  ASSERT_NE(upper_copy, nullptr);
  EXPECT_TRUE(listing(upper_copy.get()).empty());
  // upper_copy is still held here and freed later, so it may not depend on its source.
  prop_table_free(upper);
}

TEST(PropNames, FixedListsIgnoreCaseAndSecretsAreMasked) {
  struct Case {
    std::string name;
    bool excluded, secret, multiline;
  } cases[] = {
      {P + "file_crypt_config", true, true, false},
      {P + "servers", true, false, false},
      {P + "SERVICE_DATA", false, true, false},
      {P + "storage.config", false, true, false},
      {P + "password", false, true, false},
      {P + "Api_Key", false, true, false},
      // One rule for every layer: any name holding "api_key", "password", "token", ..., with the
      // engine's prefix or without
      {"com.tessarin.interactivetransfer.engine.api_key2", false, true, false},
      {P + "process_manifest_token", false, true, false},
      {P + "x.symmetricKey", false, true, false},
      {P + "destination_dir", false, false, false},
      {P + "ca_certificate", false, false, true},
      {P + "Url_List", false, false, true},
      {P + "files", false, false, true},
      {P + "password2", false, true, false},
      {"password", false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prop_is_copy_excluded(c.name.c_str()), c.excluded) << c.name;
    EXPECT_EQ(prop_is_secret(c.name.c_str()), c.secret) << c.name;
    EXPECT_EQ(prop_is_multiline(c.name.c_str()), c.multiline) << c.name;
    // The mask is six asterisks even for a value of one character, so it does not give the length
    // away.
    EXPECT_STREQ(prop_log_value(c.name.c_str(), "v"), c.secret ? "******" : "v") << c.name;
  }
  EXPECT_FALSE(prop_is_secret(nullptr));
}

// A carriage return or line feed counts as one break together with a line feed right after it, so
// "\n\n" gives one and "\n\n\n" gives two. The maximum limits how much text is read: in "ab\ncd" a
// limit of 3 just takes in the break, and "cd" is dropped from the result.
TEST(PropNames, EscapeNewlines) {
  struct Case {
    const char* text;
    int64_t max;
    int32_t breaks;
    const char* escaped;  // null: nothing allocated
  } cases[] = {
      {"plain", 100, 0, nullptr},
      {"a\r\nb", 100, 1, "a\\\\nb"},
      {"a\rb", 100, 1, "a\\\\nb"},
      {"a\nb", 100, 1, "a\\\\nb"},
      {"a\n\nb", 100, 1, "a\\\\nb"},
      {"a\r\r\nb", 100, 2, "a\\\\n\\\\nb"},
      {"a\n\n\nb", 100, 2, "a\\\\n\\\\nb"},
      {"\n", 100, 1, "\\\\n"},
      {"ab\ncd", 2, 0, nullptr},  // the break lies beyond the maximum length
      {"ab\ncd", 3, 1, "ab\\\\n"},
      {"", 100, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as a pointer that is neither null nor valid, so the function has to write null itself
    // when it allocates nothing; a value left alone would fail the check below.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(str_escape_newlines(c.text, c.max, &out), c.breaks) << c.text;
    if (c.escaped == nullptr) {
      EXPECT_EQ(out, nullptr) << c.text;
    } else {
      ASSERT_NE(out, nullptr) << c.text;
      EXPECT_STREQ(out, c.escaped);
    }
    free(out);
  }
}

// The thread bodies report through their exit codes: 1 for a failed store, 2 for a base property
// not found, 3 for a text that changed after it was read.
TEST_F(PropTable, ReadersOnOtherThreadsKeepValidTextsWhileWritersAdd) {
  // Connector threads add properties while others read: every text read stays intact.
  for (int i = 0; i < 50; ++i) prop_set(t(), ("base" + std::to_string(i)).c_str(), ("value" + std::to_string(i)).c_str());
  std::vector<int32_t> slots;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop variable is gone before the thread ends.
    slots.push_back(start_thread([this, w] {
      for (int i = 0; i < 3000; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (prop_set(t(), name.c_str(), std::string(static_cast<size_t>(i % 3000), 'z').append("end").c_str()) != 1) return 1;
        // Both writers replace this one property with texts of 2100 to 5000 characters, so its
        // value changes under the readers again and again.
        if (i % 100 == 0) prop_set(t(), "big", std::string(static_cast<size_t>(2100 + i), 'b').c_str());
      }
      return 0;
    }));
  }
  for (int r = 0; r < 2; ++r) {
    slots.push_back(start_thread([this] {
      // Pairs the raw pointer with the expected text. The pointers are followed again after the
      // last round, when the writers have had time to move or release something.
      std::vector<std::pair<const char*, std::string>> seen;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; i += 7) {
          const char* v = prop_get(t(), ("base" + std::to_string(i)).c_str());
          if (v == nullptr) return 2;
          seen.emplace_back(v, "value" + std::to_string(i));
        }
        if (const char* big = prop_get(t(), "big")) seen.emplace_back(big, big);
      }
      for (const auto& s : seen) {
        if (s.second.compare(0, 5, "value") == 0 && s.second != s.first) return 3;
      }
      return 0;
    }));
  }
  for (int32_t s : slots) {
    int32_t code = -1;
    ASSERT_EQ(sys_thread_join(s, &code, SYS_INFINITE), SYS_WAIT_OBTAINED);
    EXPECT_EQ(code, 0);
  }
  // 50 base names, 2 x 3000 writer names, and "big" once, although both writers set it.
  EXPECT_EQ(listing(t()).size(), 50u + 6000u + 1u);
}

// A plain std::thread is used instead of start_thread, so the thread has no engine slot. It must
// be refused without harm: even the existing "a" reads as null, and the final check from the
// fixture's own thread confirms that "c" was not stored.
TEST_F(PropTable, ThreadWithoutSlotFindsAndStoresNothing) {
  prop_set(t(), "a", "b");
  std::thread foreign([this] {
    EXPECT_EQ(prop_get(t(), "a"), nullptr);
    EXPECT_EQ(prop_set(t(), "c", "d"), 0);
  });
  foreign.join();
  EXPECT_EQ(prop_get(t(), "c"), nullptr);
}
