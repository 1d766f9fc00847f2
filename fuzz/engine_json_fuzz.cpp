// The engine's JSON parser and tree builder on any text: with the stream defaults, with comments
// allowed and a deeper limit, and with a limit of one level.
//
// Properties:
// - a failed parse leaves nothing behind (the root untouched) and says where it stopped (the result
//   in the position, an offset inside the text); a parse that succeeds reports as many keys and values
//   as the tree holds, and no deeper tree than its limit;
// - what the engine accepts without comments is JSON: jsoncpp reads the same text to the same tree
//   (member names, strings byte for byte, numbers as doubles, kinds), unless it holds a name twice in one
//   object or a number beyond the doubles;
// - what is JSON the engine accepts: the text that jsoncpp writes of a text its strict reader takes (an
//   object or array at the top, no duplicate names, nothing after it), made of printable characters and
//   blanks only (and no surrogate escapes, of which the engine refuses a lone one), within the engine's
//   depth limit, is read by the engine with its defaults to the same tree.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "config/JsonValueHelper.h"
#include "engine/session/json_tree.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Counts {
  int32_t keys = 0;
  int32_t values = 0;
  int32_t depth = 0;
  bool finite = true;
  bool duplicates = false;  // an object holds a name twice (the engine keeps both, jsoncpp refuses)
};

std::string quoted(const char* text, std::size_t length) {
  std::string out = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
    out += hex;
  }
  return out + "\"";
}

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The engine's tree in one canonical text: members sorted by name, numbers as doubles.
std::string canonical(const json_value* value, Counts& counts, int32_t depth) {
  switch (json_value_kind(value)) {
    case JSON_KIND_NULL: return "null";
    case JSON_KIND_BOOLEAN: {
      int truth = 0;
      json_get_bool(value, &truth);
      return truth ? "true" : "false";
    }
    case JSON_KIND_INTEGER:
    case JSON_KIND_DOUBLE: {
      double d = 0;
      json_get_double(value, &d);
      counts.finite = counts.finite && std::isfinite(d);
      return number(d);
    }
    case JSON_KIND_STRING: {
      const char* text = json_get_string(value);
      const auto* string = static_cast<const json_string*>(value->payload);
      return quoted(text, string != nullptr ? static_cast<std::size_t>(string->length) : 0);
    }
    case JSON_KIND_ARRAY: {
      counts.depth = std::max(counts.depth, depth + 1);
      std::string out = "[";
      const json_array_table* items = json_get_items(value);
      for (uint32_t i = 0; items != nullptr && i < items->count; ++i) {
        ++counts.values;
        out += canonical(items->items[i], counts, depth + 1) + ",";
      }
      return out + "]";
    }
    case JSON_KIND_OBJECT: {
      counts.depth = std::max(counts.depth, depth + 1);
      std::vector<std::pair<std::string, std::string>> members;
      json_members_iter iter;
      json_members_iter_begin(json_get_members(value), &iter);
      while (json_member* m = json_members_iter_next(&iter)) {
        ++counts.keys;
        ++counts.values;
        const auto* key = static_cast<const json_string*>(m->key->payload);
        members.emplace_back(quoted(json_string_text(json_member_key(m)), key != nullptr ? key->length : 0),
                             canonical(m->value, counts, depth + 1));
      }
      std::sort(members.begin(), members.end());
      for (std::size_t i = 1; i < members.size(); ++i)
        counts.duplicates = counts.duplicates || members[i].first == members[i - 1].first;
      std::string out = "{";
      for (const auto& member : members) out += member.first + ":" + member.second + ",";
      return out + "}";
    }
    default: FUZZ_CHECK(false);
  }
  return std::string();
}

std::string canonical(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return number(value.asDouble());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      return quoted(begin, static_cast<std::size_t>(end - begin));
    }
    case Json::arrayValue: {
      std::string out = "[";
      for (const Json::Value& element : value) out += canonical(element) + ",";
      return out + "]";
    }
    case Json::objectValue: {
      std::vector<std::pair<std::string, std::string>> members;
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string name = it.name();
        members.emplace_back(quoted(name.data(), name.size()), canonical(*it));
      }
      std::sort(members.begin(), members.end());
      std::string out = "{";
      for (const auto& member : members) out += member.first + ":" + member.second + ",";
      return out + "}";
    }
  }
  return std::string();
}

int32_t depthOf(const Json::Value& value) {
  int32_t depth = 0;
  if (value.isArray() || value.isObject())
    for (const Json::Value& element : value) depth = std::max(depth, depthOf(element));
  return value.isArray() || value.isObject() ? depth + 1 : 0;
}

bool readJson(const std::string& text, bool strict, bool comments, Json::Value& root) {
  Json::CharReaderBuilder builder;
  if (strict) Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["allowComments"] = comments;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["strictRoot"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// Whether every byte is printable ASCII or a blank (no control character, no byte that the two readers
// treat as the end of the text, no byte that jsoncpp's writer would replace) and no \u escape names a surrogate (the engine refuses a lone one,
// which jsoncpp takes).
bool plainText(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2)) {
    const std::string unit = text.substr(at + 2, 2);
    if (unit.size() == 2 && (unit[0] == 'd' || unit[0] == 'D') && std::string("89abcdefABCDEF").find(unit[1]) != std::string::npos)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string whole(text, size);
  const uint32_t options[] = {0, (1u << 16) | 200u, 1u};
  const int32_t limits[] = {25, 200, 1};
  int marker = 0;
  for (int i = 0; i < 3; ++i) {
    json_value* root = reinterpret_cast<json_value*>(&marker);  // must stay when the parse fails
    json_position position{};
    const int32_t result = json_parse_text(&root, text, size, i == 0 ? nullptr : &options[i], &position);
    FUZZ_CHECK(position.error == result);
    FUZZ_CHECK(position.offset >= 0 && static_cast<size_t>(position.offset) <= size && position.line >= 1);
    if (result != 0) {
      FUZZ_CHECK(root == reinterpret_cast<json_value*>(&marker));
      continue;
    }
    Counts counts;
    const std::string tree = canonical(root, counts, 0);
    json_value_release(root);
    FUZZ_CHECK(counts.keys == position.keys && counts.values == position.values);
    FUZZ_CHECK(counts.depth <= limits[i]);
    // jsoncpp refuses numbers beyond the doubles, names given twice, and comments between a name and
    // its colon.
    if (!counts.finite || counts.duplicates || i == 1) continue;
    Json::Value reference;
    FUZZ_CHECK(readJson(whole, false, false, reference));
    FUZZ_CHECK(canonical(reference) == tree);
  }

  Json::Value strict;
  if (plainText(whole) && readJson(whole, true, false, strict) && depthOf(strict) <= 24) {
    // jsoncpp takes a little more than JSON (numbers with leading zeros): the engine reads the text
    // that jsoncpp writes of it.
    const std::string written = JsonValueHelper::compactText(strict);
    json_value* root = nullptr;
    FUZZ_CHECK(json_parse_text(&root, written.data(), written.size(), nullptr, nullptr) == 0);
    Counts counts;
    FUZZ_CHECK(canonical(root, counts, 0) == canonical(strict));
    json_value_release(root);
  }
  return 0;
}
