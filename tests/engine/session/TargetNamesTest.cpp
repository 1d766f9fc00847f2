// Target names: the names by directory handling mode with prefix, target_file_name and subfolder, the
// request list's splitting, name equivalence, flat and versioned collision names, received names that
// would leave the destination, parent folders and companion names.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/path_normalize.h"
#include "engine/session/target_names.h"
#include "tests/support/TempFolder.h"

namespace {

// Records what the engine reports. Its address goes in as the callback's user pointer, so it must
// outlive each call made through the tecl_callbacks that holds it.
struct Reports {
  std::vector<int32_t> codes;
  std::vector<std::string> arguments;
  // Expands the format while the variadic arguments are still valid and keeps copies, since the
  // text buffer ends with the call. Text past 4095 characters is cut. Code and text are pushed
  // together, so both vectors line up until a test clears just one of them.
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char* format, ...) {
    char text[4096];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    static_cast<Reports*>(user)->codes.push_back(code);
    static_cast<Reports*>(user)->arguments.emplace_back(text);
    return 0;
  }
};

// Turns the temporary folder's path into the engine's backslash form, so tests can append
// components such as "\\x.txt" and compare whole strings. The result is copied out of the stack
// buffer.
std::string engine_path(const std::string& linux_path) {
  char out[PATH_BUFFER_SIZE];
  path_normalize(linux_path.c_str(), out, 1);
  return out;
}

}  // namespace

// Full mode keeps the whole path without the drive's colon or the first backslash of a UNC path,
// and gives no name for a path with neither form of root. Path mode gives the last component, or
// what follows the prefix. The prefix is matched without regard to case and only at a component
// boundary, so "C:\\data" does not strip "C:\\database".
TEST(TargetNames, ByModePrefixTargetFileNameAndSubfolder) {
  // The lengths sit around the name limit. With "/a.txt" added, 1000 becomes 1006 characters and
  // is kept, while 1022 becomes 1028 and the name falls back to plain "a.txt" rather than being
  // cut.
  const std::string sub1000(1000, 's');
  const std::string sub1022(1022, 's');
  const std::string sub1023(1023, 's');
  struct Case {
    int32_t mode;
    const char* prefix;
    const char* target_file_name;
    const char* subfolder;
    const char* path;
    const char* expected;  // null: no name
  } cases[] = {
      {DIR_MODE_FULL, nullptr, nullptr, nullptr, "C:\\data\\a.txt", "C\\data\\a.txt"},
      {DIR_MODE_FULL, nullptr, nullptr, nullptr, "\\\\srv\\share\\a.txt", "\\srv\\share\\a.txt"},
      {DIR_MODE_FULL, nullptr, nullptr, nullptr, "\\a.txt", nullptr},
      {DIR_MODE_FULL, nullptr, nullptr, nullptr, "rel\\a.txt", nullptr},
      {DIR_MODE_PATH, nullptr, nullptr, nullptr, "C:\\data\\a.txt", "a.txt"},
      {DIR_MODE_PATH, nullptr, nullptr, nullptr, "a.txt", nullptr},
      {DIR_MODE_FLAT, nullptr, nullptr, nullptr, "C:\\data\\sub\\a.txt", "a.txt"},
      {DIR_MODE_PATH, "C:\\data", nullptr, nullptr, "c:\\DATA\\sub\\a.txt", "sub\\a.txt"},
      {DIR_MODE_FLAT, "C:\\data", nullptr, nullptr, "C:\\data", ""},
      {DIR_MODE_PATH, "C:\\data", nullptr, nullptr, "C:\\database\\x.txt", "x.txt"},  // not at a boundary
      {DIR_MODE_PATH, nullptr, "/renamed.txt/", nullptr, "C:\\data\\a.txt", "renamed.txt"},
      {DIR_MODE_PATH, nullptr, "//", nullptr, "C:\\data\\a.txt", "a.txt"},
      {DIR_MODE_PATH, nullptr, nullptr, "\\in\\", "C:\\data\\a.txt", "in/a.txt"},
      {DIR_MODE_FULL, nullptr, "b.txt", "in", "C:\\data\\a.txt", "in/b.txt"},
      {DIR_MODE_PATH, nullptr, nullptr, sub1000.c_str(), "C:\\a.txt", nullptr},  // expected built below
      {DIR_MODE_PATH, nullptr, nullptr, sub1022.c_str(), "C:\\a.txt", "a.txt"},  // join too long
      {DIR_MODE_PATH, nullptr, nullptr, sub1023.c_str(), "C:\\a.txt", "a.txt"},  // subfolder too long
  };
  const std::string joined1000 = sub1000 + "/a.txt";
  // Index 14 is the sub1000 row. A row inserted above it must move this index, or that row would
  // go on expecting no name. The string has to live until the loop ends because the table holds
  // only its pointer.
  cases[14].expected = joined1000.c_str();
  for (const Case& c : cases) {
    session_naming naming{};
    naming.dir_handling_mode = c.mode;
    naming.strip_target_prefix = c.prefix;
    naming.target_file_name = c.target_file_name;
    naming.subfolder = c.subfolder;
    char out[PATH_BUFFER_SIZE];
    const char* name = session_manifest_target_name(&naming, c.path, out);
    // No name and an empty name are different results: a path equal to the prefix yields "", which
    // must come back as a non-null pointer.
    if (c.expected == nullptr) {
      EXPECT_EQ(name, nullptr) << c.path;
    } else {
      ASSERT_NE(name, nullptr) << c.path;
      EXPECT_STREQ(name, c.expected) << c.path << " mode " << c.mode;
    }
  }
  EXPECT_EQ(session_dir_handling_mode("full"), DIR_MODE_FULL);
  EXPECT_EQ(session_dir_handling_mode("flat"), DIR_MODE_FLAT);
  EXPECT_EQ(session_dir_handling_mode("path"), DIR_MODE_PATH);
  // Text that is not a known mode selects path mode instead of failing.
  EXPECT_EQ(session_dir_handling_mode("other"), DIR_MODE_PATH);
}

// Names below a walked root keep the root's own last component: root "C:\\data" gives
// "data\\sub\\a.txt". When the prefix strips the root entirely, only the part below it is left. A
// root that keeps a stripped name is joined to the rest with "/", hence "sub/a.txt".
TEST(TargetNames, WalkEntriesOnTheSendingSide) {
  struct Case {
    int32_t mode;
    const char* prefix;
    const char* root;
    const char* entry;
    const char* expected;
  } cases[] = {
      {DIR_MODE_PATH, nullptr, "C:\\data", "C:\\data\\sub\\a.txt", "data\\sub\\a.txt"},
      {DIR_MODE_PATH, nullptr, "C:\\data\\a.txt", "C:\\data\\a.txt", "a.txt"},
      {DIR_MODE_PATH, "C:\\data", "C:\\data\\sub", "C:\\data\\sub\\a.txt", "sub/a.txt"},
      {DIR_MODE_PATH, "C:\\data", "C:\\data", "C:\\data\\sub\\a.txt", "sub\\a.txt"},
      {DIR_MODE_PATH, nullptr, "rel", "rel\\a.txt", "rel\\a.txt"},
      {DIR_MODE_FLAT, nullptr, "C:\\data", "C:\\data\\sub\\a.txt", "a.txt"},
      {DIR_MODE_FULL, nullptr, "C:\\data", "C:\\data\\sub\\a.txt", "C\\data\\sub\\a.txt"},
  };
  for (const Case& c : cases) {
    session_naming naming{};
    naming.dir_handling_mode = c.mode;
    naming.strip_target_prefix = c.prefix;
    char out[PATH_BUFFER_SIZE];
    // The comparison reads out rather than the returned pointer, so the name has to be written to
    // the caller's buffer.
    ASSERT_NE(session_walk_target_name(&naming, c.root, c.entry, out), nullptr) << c.entry;
    EXPECT_STREQ(out, c.expected) << c.root << " " << c.entry;
  }
}

// The request list: source forms and target names, empty entries skipped; in a list as the SDK joins
// it, a UNC path, a folder "\new" and a name "a\nb" are requested whole.
TEST(TargetNames, RequestListOfAFilesList) {
  // The first list separates entries with a backslash and 'n' or with a real newline; the second
  // ends each entry with two backslashes and 'n'. In that form a single backslash before 'n'
  // belongs to the name, and so do the two that open "\\\\nas01". The source "new" has no folder
  // part, so path mode finds no name and its target stays empty.
  const struct {
    const char* files;
    std::vector<std::string> sources;
    std::vector<std::string> targets;
  } cases[] = {
      {"C:/in/a.txt\\n\\nrel\\b.txt\n\\\\srv\\share\\c", {"C\\in\\a.txt", "rel\\b.txt", "\\srv\\share\\c"},
       {"a.txt", "b.txt", "c"}},
      {"\\\\nas01\\share\\f.txt\\\\n\\new\\\\na\\nb\\\\n", {"\\nas01\\share\\f.txt", "new", "a\\nb"},
       {"f.txt", "", "nb"}},
  };
  session_naming naming{};
  naming.dir_handling_mode = DIR_MODE_PATH;
  for (const auto& c : cases) {
    request_list list{};
    ASSERT_EQ(session_build_request_list(&naming, c.files, &list), 1);
    std::vector<std::string> sources, targets;
    for (const request_entry* entry = list.head; entry != nullptr; entry = entry->next) {
      sources.emplace_back(entry->source);
      targets.emplace_back(entry->target);
    }
    // The count is kept apart from the links, so it is checked against the entries actually
    // walked.
    EXPECT_EQ(list.count, static_cast<int32_t>(sources.size()));
    EXPECT_EQ(sources, c.sources) << c.files;
    EXPECT_EQ(targets, c.targets) << c.files;
    session_free_request_list(&list);
    EXPECT_EQ(list.head, nullptr);
  }
}

// An underscore in the received name may stand for a character such as ':', '?' or '|' in the
// requested one, but not the other way round for a space. Case may differ when nothing was
// replaced ("ABC.TXT"), yet not together with a replacement ("A_b.txt" against "a:b.txt").
TEST(TargetNames, NameEquivalence) {
  struct Case {
    const char* received;
    const char* requested;
    int32_t equivalent;
  } cases[] = {
      {"a_b.txt", "a:b.txt", 1},  {"A_b.txt", "a:b.txt", 0}, {"ABC.TXT", "abc.txt", 1},
      {"a_b_c", "a?b|c", 1},      {"a_b", "a_b", 1},         {"a_b", "ab", 0},
      {"axb", "a:b", 0},          {"a b", "a_b", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(session_names_equivalent(c.received, c.requested), c.equivalent) << c.received << " " << c.requested;
}

TEST(TargetNames, FlatModeNamesAreMadeUniqueAmongMatchedEntries) {
  request_list list{};
  // Entries are zeroed, so unique_name starts empty, and come from the heap because the list takes
  // them over and session_free_request_list releases them.
  auto add = [&](const char* target, int32_t matched) {
    auto* e = static_cast<request_entry*>(calloc(1, sizeof(request_entry)));
    snprintf(e->target, sizeof e->target, "%s", target);
    e->matched = matched;
    session_append_request(&list, e);
    return e;
  };
  add("a.txt", 1);
  add("b.txt", 0);
  request_entry* second = add("a.txt", 1);
  char path[PATH_BUFFER_SIZE] = "x\\a.txt";
  // The folder part is dropped and the number used in the new name is returned. The name is also
  // stored in the entry, which the next collision has to take into account.
  EXPECT_EQ(session_flat_unique_name(&list, second, path), 1);
  EXPECT_STREQ(path, "a (1).txt");
  EXPECT_STREQ(second->unique_name, "a (1).txt");
  request_entry* third = add("a.txt", 1);
  snprintf(path, sizeof path, "a.txt");
  EXPECT_EQ(session_flat_unique_name(&list, third, path), 2);
  EXPECT_STREQ(path, "a (2).txt");
  snprintf(path, sizeof path, "y\\b.txt");
  // Without an entry there is nowhere to store a unique name, but the path is still reduced to its
  // last component.
  EXPECT_EQ(session_flat_unique_name(&list, nullptr, path), 0);  // b.txt's entry is not matched
  EXPECT_STREQ(path, "b.txt");
  session_free_request_list(&list);
}

TEST(TargetNames, VersionedNamesNumberNewFilesAndReuseAnIdenticalCopy) {
  TempFolder folder;
  const std::string destination = engine_path(folder.path());
  // Three bytes against the item's five: the existing file cannot pass for the item, so a number
  // is needed.
  folder.write("x.txt", "old");
  manifest_item* item = manifest_item_alloc();
  item->attributes->mode = ITEM_MODE_FILE;
  item->attributes->size = 5;
  item->attributes->modify_time = 1600000000;
  session_naming naming{};
  naming.destination_dir = destination.c_str();
  naming.versioning = 1;

  char path[PATH_BUFFER_SIZE];
  snprintf(path, sizeof path, "%s\\x.txt", destination.c_str());
  EXPECT_EQ(session_versioned_name(&naming, item, path), 1);
  EXPECT_EQ(std::string(path), destination + "\\x (1).txt");
  // The chosen name is written back to the item as well as to the path, so the two agree.
  EXPECT_STREQ(item->attributes->target_name, "x (1).txt");

  // x (1).txt now holds this very file (same size and time): its name is reused.
  folder.write("x (1).txt", "12345");
  // Writing the file gives it the current time. Without this call only the size would match and
  // the name would not be reused.
  ASSERT_EQ(fs_set_times(folder.file("x (1).txt").c_str(), 1600000000, 1600000000), 0);
  // The call rewrites path in place, so the original name has to be restored before each further
  // call.
  snprintf(path, sizeof path, "%s\\x.txt", destination.c_str());
  EXPECT_EQ(session_versioned_name(&naming, item, path), 1);
  EXPECT_EQ(std::string(path), destination + "\\x (1).txt");

  // A different x (1).txt moves the new file on to x (2).txt; a free name or versioning off changes nothing.
  folder.write("x (1).txt", "1234567");
  // Seven bytes no longer match the item's size of five, so number 1 is taken by another file and
  // the search goes on to 2.
  snprintf(path, sizeof path, "%s\\x.txt", destination.c_str());
  EXPECT_EQ(session_versioned_name(&naming, item, path), 2);
  EXPECT_EQ(std::string(path), destination + "\\x (2).txt");
  snprintf(path, sizeof path, "%s\\free.txt", destination.c_str());
  EXPECT_EQ(session_versioned_name(&naming, item, path), 0);
  naming.versioning = 0;
  snprintf(path, sizeof path, "%s\\x.txt", destination.c_str());
  EXPECT_EQ(session_versioned_name(&naming, item, path), 0);
  manifest_item_free(item);
}

TEST(TargetNames, ReceivedNamesThatLeaveTheDestinationAreRefused) {
  Reports reports;
  tecl_callbacks callbacks{};
  callbacks.event_reporter = {&Reports::report, &reports};
  session_naming naming{};
  naming.destination_dir = "\\in\\dest";
  naming.log = &callbacks;
  // Both the name as received and the path it was mapped to are checked. A whole "." or ".."
  // component is refused even where the result would stay inside, as in "sub/../x", while "..x" is
  // an ordinary name. "\\in\\destx" begins with the destination's text but not at a component
  // boundary.
  struct Case {
    const char* name;
    const char* path;
    int32_t accepted;
  } cases[] = {
      {"sub\\a.txt", "\\in\\dest\\sub\\a.txt", 1},
      {"sub/..x/a.txt", "\\in\\dest\\sub\\..x\\a.txt", 1},
      {"..\\x.txt", "\\in\\dest\\..\\x.txt", 0},
      {"a\\..\\..\\x.txt", "\\in\\dest\\a\\..\\..\\x.txt", 0},
      {"sub/../x", "\\in\\dest\\sub\\..\\x", 0},
      {"a\\.\\b", "\\in\\dest\\a\\.\\b", 0},
      {"x.txt", "\\in\\other\\x.txt", 0},  // a mapped name outside the destination
      {"x.txt", "\\in\\destx\\x.txt", 0},
  };
  for (const Case& c : cases) {
    // Only the codes are cleared, so their count is per case; the texts pile up, which is why the
    // last one is compared below.
    reports.codes.clear();
    EXPECT_EQ(session_check_received_name(&naming, c.name, c.path), c.accepted) << c.name;
    if (c.accepted == 0) {
      ASSERT_EQ(reports.codes.size(), 1u) << c.name;
      EXPECT_EQ(reports.codes[0], 41124);
      EXPECT_EQ(reports.arguments.back(), std::string("file='") + c.name + "'");
    }
  }
}

TEST(TargetNames, ParentFoldersAreMadeAndAFileInTheWayIsKept) {
  TempFolder folder;
  Reports reports;
  tecl_callbacks callbacks{};
  callbacks.event_reporter = {&Reports::report, &reports};
  session_naming naming{};
  naming.log = &callbacks;
  const std::string root = engine_path(folder.path());
  ASSERT_EQ(session_make_parent_dirs(&naming, (root + "\\a\\b\\c.txt").c_str()), 1);
  fs_stat_record status{};
  ASSERT_EQ(fs_stat((root + "\\a\\b").c_str(), &status), 0);
  EXPECT_EQ(status.mode & ITEM_MODE_TYPE, ITEM_MODE_DIR);
  EXPECT_NE(fs_stat((root + "\\a\\b\\c.txt").c_str(), &status), 0);  // the last component is not made
  EXPECT_EQ(session_make_parent_dirs(&naming, (root + "\\a\\b\\c.txt").c_str()), 1);  // existing folders

  folder.write("file", "keep me");
  // A regular file stands where a folder is needed. The call fails with a single report and must
  // not replace the file.
  EXPECT_EQ(session_make_parent_dirs(&naming, (root + "\\file\\x\\y.txt").c_str()), 0);
  // A count of one also shows that the successful calls above reported nothing.
  ASSERT_EQ(reports.codes.size(), 1u);
  EXPECT_EQ(reports.codes[0], 30199);
  EXPECT_EQ(folder.read("file"), "keep me");

  reports.codes.clear();
  EXPECT_EQ(session_make_parent_dirs(&naming, "\\\\server\\share"), 1);  // the root alone: nothing to make
  // A UNC path without a share has no complete root, so it is refused with the same code as a bad
  // received name.
  for (const char* malformed : {"\\\\server", "\\\\server\\"}) {
    EXPECT_EQ(session_make_parent_dirs(&naming, malformed), 0) << malformed;
  }
  EXPECT_EQ(reports.codes, (std::vector<int32_t>{41124, 41124}));
  // A name without a separator has no parent, which counts as success.
  EXPECT_EQ(session_make_parent_dirs(&naming, "plain.txt"), 1);
}

// The prefix goes in front of the last component, so the companion file lies in the same folder as
// the file it belongs to.
TEST(TargetNames, CompanionNames) {
  char out[PATH_BUFFER_SIZE];
  EXPECT_STREQ(path_companion_name("D:\\in\\a.dat", WORK_FILE_PREFIX, out), "D:\\in\\#work_file#a.dat");
  EXPECT_STREQ(path_companion_name("a.dat", CHECKPOINT_FILE_PREFIX, out), "#chkpt_file#a.dat");
}
