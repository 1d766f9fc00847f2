/*
 * Exercises a registry kept in a JSON file, with hives at the top, key paths below them and values
 * below those. Changes are often made through one store object and read through another on the
 * same path, so the file itself is what gets checked. The earlier tests use the simple calls that
 * answer with an optional or a bool; the later ones use the calls that return an error code. Other
 * tests cover file modes, concurrent writers and the choice of the default path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/RegistryStore.h"
#include "tests/support/TempFolder.h"

using platform::RegistryHive;
using platform::RegistryStore;

namespace {

const char* const kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Counts regular files directly in the folder; subfolders are neither counted nor entered.
std::size_t fileCount(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

}  // namespace

TEST(RegistryStore, ReadsHandWrittenFileCaseInsensitively) {
  TempFolder temp;
  // The raw text holds a comment, which strict JSON does not allow, and a key path that decodes to
  // \software\MICROSOFT\\Windows NT\CurrentVersion\. The lookup has to ignore the leading, doubled
  // and trailing backslashes as well as the case.
  const std::string path = temp.write("reg.json", R"({
    // hand-edited
    "hklm": {"\\software\\MICROSOFT\\\\Windows NT\\CurrentVersion\\": {
      "currentversion": "6.3", "CurrentMajorVersionNumber": 10, "Big": 4294967295,
      "Negative": -1, "TooBig": 4294967296, "Fraction": 1.5, "": "default"}}})");
  const RegistryStore store(path);
  const auto hklm = RegistryHive::LocalMachine;
  EXPECT_EQ(store.readString(hklm, kVersionKey, "CurrentVersion"), "6.3");
  EXPECT_EQ(store.readString(hklm, "software\\microsoft\\windows nt\\currentversion", "CURRENTVERSION"), "6.3");
  // The empty name addresses the default value of the key.
  EXPECT_EQ(store.readString(hklm, kVersionKey, ""), "default");
  EXPECT_EQ(store.readDword(hklm, kVersionKey, "currentmajorversionnumber"), 10u);
  // 4294967295 is the largest 32-bit value; TooBig is one more and must read as missing instead of
  // wrapping to 0.
  EXPECT_EQ(store.readDword(hklm, kVersionKey, "Big"), 4294967295u);
  // The other kind, values outside 32 bits and absent names read as missing.
  EXPECT_EQ(store.readDword(hklm, kVersionKey, "CurrentVersion"), std::nullopt);
  EXPECT_EQ(store.readString(hklm, kVersionKey, "CurrentMajorVersionNumber"), std::nullopt);
  for (const char* name : {"Negative", "TooBig", "Fraction", "Absent"})
    EXPECT_EQ(store.readDword(hklm, kVersionKey, name), std::nullopt) << name;
  EXPECT_EQ(store.readString(RegistryHive::CurrentUser, kVersionKey, "CurrentVersion"), std::nullopt);
  // This key is only a prefix of the stored path, and values are not looked up in keys below it.
  EXPECT_EQ(store.readString(hklm, "SOFTWARE\\Microsoft", "CurrentVersion"), std::nullopt);
}

TEST(RegistryStore, MissingOrInvalidFileReadsAsMissingAndIsNeverOverwritten) {
  TempFolder temp;
  EXPECT_EQ(RegistryStore(temp.file("absent.json")).readString(RegistryHive::CurrentUser, "A", "b"), std::nullopt);
  // Nesting deeper than the JSON reader's limit makes it throw rather than fail.
  const std::string tooDeep = "{\"HKCU\": " + std::string(5000, '[');
  // The contents fail at different depths: no JSON at all, an array at the top, a hive that is no
  // object, a key that is no object, and nesting that is too deep.
  for (const std::string& content :
       {std::string("{not json"), std::string("[1, 2]"), std::string(R"({"HKCU": 5})"),
        std::string(R"({"HKCU": {"A": "text"}})"), tooDeep}) {
    const std::string path = temp.write("bad.json", content);
    RegistryStore store(path);
    EXPECT_EQ(store.readString(RegistryHive::CurrentUser, "A", "b"), std::nullopt) << content.substr(0, 20);
    // Treating such a file as empty would let this write replace the user's content with a single
    // value, so the change has to be refused.
    EXPECT_FALSE(store.writeString(RegistryHive::CurrentUser, "A", "b", "x")) << content.substr(0, 20);
    EXPECT_FALSE(store.deleteKey(RegistryHive::CurrentUser, "A")) << content.substr(0, 20);
    EXPECT_EQ(temp.read("bad.json"), content);
  }
}

TEST(RegistryStore, WritesRoundTripAndReplaceAtomically) {
  TempFolder temp;
  // Neither folder exists yet; the first write has to create both.
  const std::string path = temp.path() + "/nested/folder/reg.json";
  RegistryStore store(path);
  const auto hkcu = RegistryHive::CurrentUser;
  ASSERT_TRUE(store.writeString(hkcu, "Software\\Classes\\tesclient", "", "URL:tesclient Protocol"));
  // An empty text is a value of its own: it reads back as "" below, not as nullopt.
  ASSERT_TRUE(store.writeString(hkcu, "Software\\Classes\\tesclient", "URL Protocol", ""));
  ASSERT_TRUE(store.writeDword(hkcu, "Software\\Tessarin", "Count", 7));
  // Same value under another spelling: replaced, also across kinds; the first spelling stays.
  ASSERT_TRUE(store.writeDword(hkcu, "SOFTWARE\\TESSARIN", "COUNT", 8));
  // Three spellings of key and name address one value, which goes from 7 to 8 to the text "nine";
  // reading it as a number then finds nothing.
  ASSERT_TRUE(store.writeString(hkcu, "software\\tessarin\\", "count", "nine"));

  const RegistryStore reader(path);
  EXPECT_EQ(reader.readString(hkcu, "software\\classes\\TESCLIENT", ""), "URL:tesclient Protocol");
  EXPECT_EQ(reader.readString(hkcu, "Software\\Classes\\tesclient", "URL Protocol"), "");
  EXPECT_EQ(reader.readString(hkcu, "Software\\Tessarin", "Count"), "nine");
  EXPECT_EQ(reader.readDword(hkcu, "Software\\Tessarin", "Count"), std::nullopt);
  EXPECT_EQ(reader.readString(RegistryHive::LocalMachine, "Software\\Tessarin", "Count"), std::nullopt);
  const std::string text = temp.read("nested/folder/reg.json");
  // The search text holds two backslashes because JSON escapes the one in the key path.
  EXPECT_NE(text.find("\"Software\\\\Tessarin\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Count\""), std::string::npos) << text;
  EXPECT_EQ(text.find("TESSARIN"), std::string::npos) << text;
  // Only the file and its lock file: no temporary file is left behind.
  EXPECT_EQ(fileCount(temp.path() + "/nested/folder"), 2u);
}

// The registry names the user's files and transfers: the file, its lock file and a folder made for
// them are the user's alone, also a file and folder an older version left readable.
TEST(RegistryStore, TheFileIsTheUsersAlone) {
  // A failed stat gives 0, which equals none of the expected modes, so a missing file fails the
  // test too.
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  TempFolder temp;
  const auto hkcu = RegistryHive::CurrentUser;
  // The folder "made" does not exist, so this one write creates the folder, the file and the lock
  // file.
  ASSERT_TRUE(RegistryStore(temp.file("made/reg.json")).writeString(hkcu, "Software\\Tessarin", "Last", "a.txt"));
  EXPECT_EQ(modeOf(temp.file("made")), 0700u);
  EXPECT_EQ(modeOf(temp.file("made/reg.json")), 0600u);
  EXPECT_EQ(modeOf(temp.file("made/reg.json.lock")), 0600u);

  std::filesystem::create_directory(temp.file("old"));
  temp.write("old/reg.json", "{}");
  temp.write("old/reg.json.lock", "");
  // The modes are set explicitly because those given at creation depend on the umask of the test
  // run.
  for (const char* path : {"old", "old/reg.json", "old/reg.json.lock"})
    ASSERT_EQ(::chmod(temp.file(path).c_str(), std::string(path) == "old" ? 0755 : 0644), 0);
  // A single write has to tighten all three: the folder from 0755 to 0700, both files from 0644 to
  // 0600.
  ASSERT_TRUE(RegistryStore(temp.file("old/reg.json")).writeString(hkcu, "Software\\Tessarin", "Last", "b.txt"));
  EXPECT_EQ(modeOf(temp.file("old")), 0700u);
  EXPECT_EQ(modeOf(temp.file("old/reg.json")), 0600u);
  EXPECT_EQ(modeOf(temp.file("old/reg.json.lock")), 0600u);
}

// Found by fuzzing the store: the JSON writer turns bytes that are not UTF-8 into U+FFFD, so such a
// name or text came back as another one (and could not be found). They are refused, and a file that
// holds one (written by hand) is not rewritten, so nothing in it changes.
TEST(RegistryStore, TextsTheFileCannotKeepAreRefused) {
  TempFolder temp;
  const auto hkcu = RegistryHive::CurrentUser;
  RegistryStore store(temp.file("reg.json"));
  // The bytes C3 A9 are valid UTF-8, so text beyond ASCII is accepted as long as it is well
  // formed.
  ASSERT_TRUE(store.writeString(hkcu, "Software\\A", "ok", "caf\xC3\xA9"));
  const std::string before = temp.read("reg.json");
  // The rows put the bad bytes in the key, the name and the text in turn: FF never occurs in
  // UTF-8, C3 lacks its second byte, and ED A0 80 encodes a surrogate.
  for (const auto& [key, name, value] : {std::tuple<std::string, std::string, std::string>{"Software\\A\xFF", "n", "v"},
                                         {"Software\\A", "n\xC3", "v"},
                                         {"Software\\A", "n", "\xED\xA0\x80"}}) {
    EXPECT_FALSE(store.writeString(hkcu, key, name, value)) << name;
    EXPECT_EQ(temp.read("reg.json"), before);
  }
  // A number has no text to refuse, but its name is checked all the same.
  EXPECT_FALSE(store.writeDword(hkcu, "Software\\A", "n\xFF", 1));
  // A NUL byte is kept by this store's writer: such a name reads back.
  ASSERT_TRUE(store.writeString(hkcu, "Software\\A", std::string("n\0m", 3), "v"));
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and name the value "n".
  EXPECT_EQ(store.readString(hkcu, "Software\\A", std::string("n\0m", 3)), "v");
  EXPECT_EQ(store.readString(hkcu, "Software\\A", "n"), std::nullopt);
  // Deleting it removes that name only, never the value named by its first part.
  ASSERT_TRUE(store.writeString(hkcu, "Software\\A", "n", "short"));
  EXPECT_TRUE(store.deleteValue(hkcu, "Software\\A", std::string("n\0m", 3)));
  EXPECT_EQ(store.readString(hkcu, "Software\\A", std::string("n\0m", 3)), std::nullopt);
  EXPECT_EQ(store.readString(hkcu, "Software\\A", "n"), "short");

  // A lone E9 byte is é in Latin-1 but not valid UTF-8.
  const std::string handWritten = "{\"HKCU\": {\"K\": {\"caf\xE9\": \"latin-1\"}, \"L\": {\"v\": 1}}}";
  const std::string path = temp.write("hand.json", handWritten);
  RegistryStore hand(path);
  EXPECT_EQ(hand.readString(hkcu, "K", "caf\xE9"), "latin-1");
  // Reading works, but a change writes the whole file anew, so the bad name in K also blocks
  // deleting the unrelated key L.
  EXPECT_FALSE(hand.writeDword(hkcu, "K", "other", 1));
  EXPECT_FALSE(hand.deleteKey(hkcu, "L"));
  EXPECT_EQ(temp.read("hand.json"), handWritten);
  EXPECT_TRUE(hand.deleteKey(hkcu, "K"));  // gone with the text, the rest can be written as it is
}

TEST(RegistryStore, DeletesValuesAndKeyTrees) {
  TempFolder temp;
  RegistryStore store(temp.file("reg.json"));
  const auto hkcu = RegistryHive::CurrentUser;
  // Each key stores its own path as its default value, so a later read shows which key answered.
  for (const char* key : {"Classes\\tesclient", "Classes\\tesclient\\shell\\open\\command", "Classes\\tesclientX"})
    ASSERT_TRUE(store.writeString(hkcu, key, "", key));
  ASSERT_TRUE(store.writeString(hkcu, "Classes\\tesclient", "URL Protocol", ""));

  EXPECT_TRUE(store.deleteValue(hkcu, "classes\\TESCLIENT", "url protocol"));
  EXPECT_EQ(store.readString(hkcu, "Classes\\tesclient", "URL Protocol"), std::nullopt);
  EXPECT_EQ(store.readString(hkcu, "Classes\\tesclient", ""), "Classes\\tesclient");
  // Deleting a value that is not there counts as success, even when its key is missing too.
  EXPECT_TRUE(store.deleteValue(hkcu, "Classes\\tesclient", "never there"));
  EXPECT_TRUE(store.deleteValue(hkcu, "No\\Such\\Key", "x"));

  // The key goes with everything below it, including the command key three levels down.
  EXPECT_TRUE(store.deleteKey(hkcu, "CLASSES\\tesclient"));
  EXPECT_EQ(store.readString(hkcu, "Classes\\tesclient", ""), std::nullopt);
  EXPECT_EQ(store.readString(hkcu, "Classes\\tesclient\\shell\\open\\command", ""), std::nullopt);
  // A key that only starts with the same letters is another key.
  EXPECT_EQ(store.readString(hkcu, "Classes\\tesclientX", ""), "Classes\\tesclientX");
  // Already deleted, and still a success; deleteTree reports kRegistryNotFound in the same
  // situation.
  EXPECT_TRUE(store.deleteKey(hkcu, "Classes\\tesclient"));
  // A lone backslash leaves no key name and so means the hive itself; accepting it would delete
  // everything in the hive.
  EXPECT_FALSE(store.deleteKey(hkcu, "\\"));
  EXPECT_EQ(store.readString(hkcu, "Classes\\tesclientX", ""), "Classes\\tesclientX");
}

TEST(RegistryStore, WritersInSeveralProcessesLoseNothing) {
  TempFolder temp;
  const std::string path = temp.file("reg.json");
  constexpr int kProcesses = 4, kValues = 15;
  std::vector<pid_t> children;
  // Changing one value means reading and rewriting the shared file. If two processes did this
  // without excluding each other, the later one would put back a text that lacks the other's
  // value.
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RegistryStore store(path);
      // The flag is combined after each call, so a failed write does not keep the remaining ones
      // from being tried.
      bool ok = true;
      for (int v = 0; v < kValues; ++v)
        ok = store.writeDword(RegistryHive::CurrentUser, "Load", std::to_string(p) + "-" + std::to_string(v),
                              static_cast<std::uint32_t>(p * 100 + v)) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting starts only after all children are forked, so that their writes can overlap.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 60 values must be there. Each is distinct, as v stays below 100: process 2 stores 203
  // under "2-3".
  const RegistryStore store(path);
  for (int p = 0; p < kProcesses; ++p)
    for (int v = 0; v < kValues; ++v)
      EXPECT_EQ(store.readDword(RegistryHive::CurrentUser, "Load", std::to_string(p) + "-" + std::to_string(v)),
                static_cast<std::uint32_t>(p * 100 + v));
}

TEST(RegistryStore, DefaultPathFromEnvironment) {
  setenv("TESSARIN_REGISTRY_FILE", "/tmp/somewhere/reg.json", 1);
  EXPECT_EQ(RegistryStore::defaultFilePath(), "/tmp/somewhere/reg.json");
  // A store built without a path takes the same default.
  EXPECT_EQ(RegistryStore().filePath(), "/tmp/somewhere/reg.json");
  unsetenv("TESSARIN_REGISTRY_FILE");
  // A value inherited from the caller's environment would hide the fallback to XDG_CONFIG_HOME.
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", "/home/me/.cfg", 1);
  EXPECT_EQ(RegistryStore::defaultFilePath(), "/home/me/.cfg/Tessarin/registry.json");
  // XDG_CONFIG_HOME is still set here, so this also shows that APPDATA goes first.
  setenv("APPDATA", "/appdata", 1);
  EXPECT_EQ(RegistryStore::defaultFilePath(), "/appdata/Tessarin/registry.json");
}

TEST(RegistryStore, KeysWithoutValuesAndValueKinds) {
  using platform::RegistryValue;
  using Kind = platform::RegistryValueKind;
  TempFolder temp;
  const std::string path = temp.file("reg.json");
  RegistryStore store(path);
  const auto hkcu = RegistryHive::CurrentUser;
  EXPECT_EQ(store.openHive(hkcu), 0);  // no file yet: an empty registry
  // A missing file is no error, but the hive can be opened while a key in it cannot.
  EXPECT_EQ(store.openKey(hkcu, "Software\\Classes"), platform::kRegistryNotFound);

  // A key without values exists, and so do the keys above it, as on Windows.
  ASSERT_EQ(store.createKey(hkcu, "Software\\Classes\\tesclient\\shell"), 0);
  // The empty path opens the hive itself.
  for (const char* key : {"software\\classes\\TESCLIENT\\shell\\", "Software\\Classes", "Software", ""})
    EXPECT_EQ(store.openKey(hkcu, key), 0) << key;
  EXPECT_EQ(store.openKey(hkcu, "Software\\Classes\\tesclientX"), platform::kRegistryNotFound);
  EXPECT_EQ(store.openKey(RegistryHive::LocalMachine, "Software"), platform::kRegistryNotFound);

  // An expandable text is kept apart from a plain one, and neither is expanded.
  const std::string key = "Software\\Classes\\tesclient";
  ASSERT_EQ(store.setValue(hkcu, key, "", RegistryValue::expandable("%APPDATA%\\a")), 0);
  ASSERT_EQ(store.setValue(hkcu, key, "Plain", RegistryValue::plainText("%APPDATA%\\a")), 0);
  const RegistryStore reader(path);
  RegistryValue value;
  ASSERT_EQ(reader.queryValue(hkcu, key, "", value), 0);
  EXPECT_EQ(value.kind, Kind::expandableText);
  EXPECT_EQ(value.text, "%APPDATA%\\a");
  // readString answers for plain texts only; an expandable one has to be read through queryValue,
  // which also tells the kind.
  EXPECT_EQ(reader.readString(hkcu, key, ""), std::nullopt);
  EXPECT_EQ(reader.readString(hkcu, key, "Plain"), "%APPDATA%\\a");
  EXPECT_EQ(reader.queryValue(hkcu, key, "Absent", value), platform::kRegistryNotFound);
  EXPECT_EQ(reader.queryValue(hkcu, "Software\\Absent", "", value), platform::kRegistryNotFound);

  // Sizes count UTF-16 code units, two bytes each; a buffer one byte short refuses the value.
  struct Case {
    RegistryValue stored;
    std::size_t size;
  };
  // The sizes follow from UTF-16: "café" is five bytes in UTF-8 but four code units, so 8 bytes;
  // the character F0 9F 98 80 needs a surrogate pair, so 4. No terminating zero is counted, which
  // is why the empty text has size 0.
  for (const Case& c : {Case{RegistryValue::expandable(""), 0}, Case{RegistryValue::plainText("abc"), 6},
                        Case{RegistryValue::expandable("caf\xC3\xA9"), 8},
                        Case{RegistryValue::expandable("\xF0\x9F\x98\x80"), 4}, Case{RegistryValue::dword(7), 4}}) {
    ASSERT_EQ(store.setValue(hkcu, key, "Sized", c.stored), 0);
    RegistryValue read;
    // The reader was built before this value was stored, so it has to take the file's current
    // content and not what it held at construction. The last argument is the buffer size, and an
    // exact fit is enough.
    EXPECT_EQ(reader.queryValue(hkcu, key, "Sized", read, c.size), 0) << c.stored.text;
    EXPECT_EQ(read.kind, c.stored.kind);
    EXPECT_EQ(read.dataSize(), c.size);
    // No buffer is smaller than 0 bytes, and c.size - 1 would wrap around to the largest size_t.
    if (c.size == 0) continue;
    RegistryValue untouched = RegistryValue::plainText("before");
    // A refused value must leave the caller's variable as it was.
    EXPECT_EQ(reader.queryValue(hkcu, key, "Sized", untouched, c.size - 1), EOVERFLOW) << c.stored.text;
    EXPECT_EQ(untouched.text, "before");
  }

  // The lower-case path joins the existing Software\Classes instead of starting a second tree.
  ASSERT_EQ(store.createKey(hkcu, "software\\classes\\Other"), 0);
  // Only direct children are listed, in order of creation: sorted by name, "Other" would come
  // first.
  EXPECT_EQ(reader.subKeyNames(hkcu, "Software\\Classes"), (std::vector<std::string>{"tesclient", "Other"}));
  EXPECT_EQ(reader.subKeyNames(hkcu, ""), std::vector<std::string>{"Software"});
  // An existing key without subkeys gives an empty list; nullopt stands for a failure, as with the
  // corrupt file in the next test.
  EXPECT_EQ(reader.subKeyNames(hkcu, "Software\\Classes\\tesclient\\shell"), std::vector<std::string>{});

  EXPECT_EQ(store.deleteTree(hkcu, "SOFTWARE\\Classes\\tesclient"), 0);
  EXPECT_EQ(reader.openKey(hkcu, "Software\\Classes\\tesclient\\shell"), platform::kRegistryNotFound);
  EXPECT_EQ(store.deleteTree(hkcu, "Software\\Classes\\tesclient"), platform::kRegistryNotFound);
  EXPECT_EQ(store.deleteTree(hkcu, "\\"), EINVAL);
  EXPECT_EQ(reader.openKey(hkcu, "Software\\Classes\\Other"), 0);
}

TEST(RegistryStore, FailuresCarryTheirCode) {
  using platform::RegistryValue;
  TempFolder temp;
  const auto hkcu = RegistryHive::CurrentUser;

  const std::string corrupt = temp.write("corrupt.json", "{not json");
  RegistryStore broken(corrupt);
  RegistryValue value;
  // Unparsable content has its own code, so callers can tell a damaged file from a missing key.
  EXPECT_EQ(broken.openHive(hkcu), EBADMSG);
  EXPECT_EQ(broken.openKey(hkcu, "A"), EBADMSG);
  EXPECT_EQ(broken.createKey(hkcu, "A"), EBADMSG);
  EXPECT_EQ(broken.queryValue(hkcu, "A", "", value), EBADMSG);
  // This call returns an optional list, so the failure shows without a code.
  EXPECT_EQ(broken.subKeyNames(hkcu, "A"), std::nullopt);
  EXPECT_EQ(temp.read("corrupt.json"), "{not json");

  // The file is valid JSON, but these values have no registry kind: a list, and an object whose
  // "expandable" is not a text.
  const RegistryStore odd(temp.write("odd.json", R"({"HKCU": {"K": {"list": [1], "object": {"expandable": 1}}}})"));
  EXPECT_EQ(odd.queryValue(hkcu, "K", "list", value), EBADMSG);
  EXPECT_EQ(odd.queryValue(hkcu, "K", "object", value), EBADMSG);

  RegistryStore store(temp.file("reg.json"));
  // This is the refusal of text that is not UTF-8, here with its code.
  EXPECT_EQ(store.setValue(hkcu, "K", "n", RegistryValue::expandable("\xFF")), EILSEQ);
  // A regular file stands where the store's path needs a folder, so the lock file and the registry
  // cannot be created.
  std::ofstream(temp.file("plain")) << "x";
  EXPECT_EQ(RegistryStore(temp.file("plain/reg.json")).createKey(hkcu, "K"), ENOTDIR);

  // An injected failure stops the call before it touches the file; copies of the store share it.
  std::vector<platform::RegistryCall> calls;
  // The callback sees each call first: 0 lets it go on, any other number becomes its result. Only
  // setting "b" fails here.
  store.injectFailures([&](const platform::RegistryCall& call) {
    calls.push_back(call);
    return call.operation == platform::RegistryOperation::setValue && call.name == "b" ? 5L : 0L;
  });
  EXPECT_EQ(store.setValue(hkcu, "K", "a", RegistryValue::plainText("1")), 0);
  EXPECT_EQ(store.setValue(hkcu, "K", "b", RegistryValue::plainText("2")), 5);
  RegistryStore copy = store;
  EXPECT_EQ(copy.setValue(hkcu, "K", "b", RegistryValue::plainText("2")), 5);
  // A separate store has no injected failure, so it shows that "b" never reached the file.
  EXPECT_EQ(RegistryStore(temp.file("reg.json")).readString(hkcu, "K", "b"), std::nullopt);
  // Recorded are "a", "b" and the "b" set through the copy; the read through the separate store is
  // not among them.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].keyPath, "K");
  EXPECT_EQ(calls[1].hive, hkcu);
}
