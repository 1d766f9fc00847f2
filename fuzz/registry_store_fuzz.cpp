// The registry stand-in store, loaded from a file of any content.
//
// Input: the file's content; at its end (where FuzzedDataProvider takes from) a key path, a value
// name, a text value and a choice of operation.
//
// Properties:
// - reads and writes never throw, whatever the file holds;
// - a write that succeeds reads back (the text, the expandable text as that kind and never as a plain
//   text, or the number), and every other value of the file reads as before; a write that fails leaves
//   the file as it was;
// - a created key exists afterwards, with every value it had;
// - a deleted value reads as missing afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <json/reader.h>

#include "fuzz/FuzzSupport.h"
#include "platform/RegistryStore.h"

namespace {

using platform::RegistryHive;

std::string folded(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string normalizedKey(const std::string& keyPath) {
  std::string result;
  std::size_t start = 0;
  while (start <= keyPath.size()) {
    std::size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    if (end > start) result += (result.empty() ? "" : "\\") + keyPath.substr(start, end - start);
    start = end + 1;
  }
  return result;
}

struct Entry {
  RegistryHive hive;
  std::string key, name;
  std::optional<std::string> text;
  std::optional<std::uint32_t> number;
  long code;
  platform::RegistryValue value;
};

bool sameRead(const Entry& entry, const platform::RegistryStore& store) {
  platform::RegistryValue value;
  const long code = store.queryValue(entry.hive, entry.key, entry.name, value);
  return store.readString(entry.hive, entry.key, entry.name) == entry.text &&
         store.readDword(entry.hive, entry.key, entry.name) == entry.number && code == entry.code &&
         (code != 0 || (value.kind == entry.value.kind && value.text == entry.value.text &&
                        value.number == entry.value.number));
}

// Every value the store reads from the file, as the store answers for it.
std::vector<Entry> everyValue(const platform::RegistryStore& store, const std::string& file) {
  std::vector<Entry> entries;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(file.data(), file.data() + file.size(), &root, &errors) || !root.isObject()) return entries;
  } catch (const Json::Exception&) {
    return entries;
  }
  for (const auto& [hive, hiveName] : {std::pair{RegistryHive::LocalMachine, "hklm"}, std::pair{RegistryHive::CurrentUser, "hkcu"}})
    for (const auto& hiveMember : root.getMemberNames()) {
      if (folded(hiveMember) != hiveName || !root[hiveMember].isObject()) continue;
      for (const auto& key : root[hiveMember].getMemberNames()) {
        if (!root[hiveMember][key].isObject()) continue;
        for (const auto& name : root[hiveMember][key].getMemberNames()) {
          Entry entry{hive, key, name, store.readString(hive, key, name), store.readDword(hive, key, name), 0, {}};
          entry.code = store.queryValue(hive, key, name, entry.value);
          entries.push_back(std::move(entry));
        }
      }
    }
  return entries;
}

bool sameValue(const Entry& entry, RegistryHive hive, const std::string& key, const std::string& name) {
  return entry.hive == hive && folded(normalizedKey(entry.key)) == folded(normalizedKey(key)) &&
         folded(entry.name) == folded(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const RegistryHive hive = input.ConsumeBool() ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
  const int operation = input.ConsumeIntegralInRange<int>(0, 5);
  const std::string key = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  const std::string name = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 10));
  const std::string text = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 10));
  const auto number = input.ConsumeIntegral<std::uint32_t>();
  const std::string file = input.ConsumeRemainingBytesAsString();

  const fuzz::Scratch& scratch = fuzz::Scratch::get();
  const std::string path = scratch.write("registry.json", file);
  platform::RegistryStore store(path);
  const std::vector<Entry> before = everyValue(store, file);

  bool done = false;
  switch (operation) {
    case 0:
      done = store.writeString(hive, key, name, text);
      if (done) FUZZ_CHECK(store.readString(hive, key, name) == text);
      break;
    case 1:
      done = store.writeDword(hive, key, name, number);
      if (done) FUZZ_CHECK(store.readDword(hive, key, name) == number);
      break;
    case 2:
      done = store.deleteValue(hive, key, name);
      if (done) FUZZ_CHECK(!store.readString(hive, key, name) && !store.readDword(hive, key, name));
      break;
    case 3:
      done = store.deleteKey(hive, key);
      break;
    case 4: {
      done = store.setValue(hive, key, name, platform::RegistryValue::expandable(text)) == 0;
      platform::RegistryValue value;
      if (done)
        FUZZ_CHECK(store.queryValue(hive, key, name, value) == 0 &&
                   value.kind == platform::RegistryValueKind::expandableText && value.text == text &&
                   !store.readString(hive, key, name));
      break;
    }
    default:
      done = store.createKey(hive, key) == 0;
      if (done) FUZZ_CHECK(store.openKey(hive, key) == 0);
      break;
  }
  if (!done) {
    FUZZ_CHECK(scratch.read("registry.json") == file);
    return 0;
  }
  for (const Entry& entry : before) {
    if (operation != 5 && sameValue(entry, hive, key, name)) continue;
    if (operation == 3 && entry.hive == hive) {
      const std::string wanted = folded(normalizedKey(key)), other = folded(normalizedKey(entry.key));
      if (other == wanted || other.compare(0, wanted.size() + 1, wanted + "\\") == 0) continue;
    }
    FUZZ_CHECK(sameRead(entry, store));
  }
  return 0;
}
