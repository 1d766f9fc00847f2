// The metadata of a page's "filemetadata" request (MetadataController::buildMetadata) over files of
// the target's own scratch folder: a few files of the input's bytes, then either a request built of
// the input (elements of every shape, RAW lengths and offsets anywhere in 64 bits) or the input's
// own JSON text, whose paths are moved into the scratch folder so that nothing outside it is read.
//
// Checks that only the designed errors escape (std::runtime_error with one of the request's own
// messages, the JSON library's Json::LogicError for a member it cannot convert, std::length_error
// naming the limit only when an element asks for more than it), that a
// request without a readable element fails and one with only readable elements succeeds, that each
// element of the result is the element without its "path", that a RAW value is the Base64 text of
// exactly the file's bytes at that offset, and that no allocation of the call is larger than a read
// within the limit needs: a RAW length above the limit never becomes a buffer.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/Base64Codec.h"
#include "fuzz/FuzzSupport.h"
#include "portal/FileHeaderExtractor.h"
#include "portal/MediaInfoLibrary.h"
#include "portal/MetadataController.h"

namespace {

constexpr std::uint64_t kLimit = FileHeaderExtractor::kMaxLength;
// The Base64 text of a whole read, its JSON copies and the reader's buffer all fit below this.
constexpr std::size_t kLargestAllocation = 2 * kLimit + 4096;

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void onMalloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void onFree(const volatile void*) {}

const char* const kDesignedErrors[] = {
    "missing file list",
    "a file list element is not an object",
    "a file path is not a string",
    "\"data\" is not an object",
};

bool designed(const std::string& message) {
  for (const char* known : kDesignedErrors)
    if (message == known) return true;
  return false;
}

struct Files {
  std::vector<std::string> paths;     // scratch paths the requests may name
  std::vector<std::string> contents;  // what each holds ("" for the missing file and the folder)
};

Files writeFiles(FuzzedDataProvider& in) {
  fuzz::Scratch& scratch = fuzz::Scratch::get();
  Files files;
  const int count = in.ConsumeIntegralInRange(1, 3);
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i);
    files.contents.push_back(in.ConsumeRandomLengthString(512));
    files.paths.push_back(scratch.write(name, files.contents.back()));
  }
  files.paths.push_back(scratch.file("missing"));
  files.contents.emplace_back();
  files.paths.push_back(scratch.file(""));  // the folder itself: opens, never reads
  files.contents.emplace_back();
  return files;
}

Json::Value number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return Json::Value(Json::UInt64(in.ConsumeIntegralInRange<std::uint64_t>(0, 600)));
    case 1: return Json::Value(Json::UInt64(in.ConsumeIntegralInRange<std::uint64_t>(kLimit - 2, kLimit + 2)));
    case 2: return Json::Value(Json::UInt64(in.ConsumeIntegral<std::uint64_t>()));
    case 3: return Json::Value(Json::Int64(-in.ConsumeIntegralInRange<std::int64_t>(1, 1 << 20)));
    case 4: return Json::Value(in.ConsumeFloatingPoint<double>());
    case 5: return Json::Value(in.ConsumeRandomLengthString(8));
    case 6: return Json::Value(in.ConsumeBool());
    default: return Json::Value();
  }
}

Json::Value element(FuzzedDataProvider& in, const Files& files) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return Json::Value(in.ConsumeIntegral<int>());
    case 1: return Json::Value(Json::arrayValue);
    default: break;
  }
  Json::Value out(Json::objectValue);
  const int pathKind = in.ConsumeIntegralInRange(0, 9);
  if (pathKind == 0) out["path"] = Json::Value(7);
  else if (pathKind > 1) out["path"] = files.paths[in.ConsumeIntegralInRange<std::size_t>(0, files.paths.size() - 1)];
  if (in.ConsumeBool()) out["name"] = in.ConsumeRandomLengthString(16);
  const int dataKind = in.ConsumeIntegralInRange(0, 9);
  if (dataKind == 0) return out;
  if (dataKind == 1) {
    out["data"] = in.ConsumeRandomLengthString(8);
    return out;
  }
  Json::Value data(Json::objectValue);
  static const char* const kTypes[] = {"RAW", "RAW", "RAW", "XML", "raw", ""};
  const int typeKind = in.ConsumeIntegralInRange(0, 7);
  if (typeKind < 6) data["type"] = kTypes[typeKind];
  else if (typeKind == 6) data["type"] = Json::Value(Json::arrayValue);
  if (in.ConsumeIntegralInRange(0, 5) > 0) data["offset"] = number(in);
  if (in.ConsumeIntegralInRange(0, 7) > 0) data["length"] = number(in);
  out["data"] = data;
  return out;
}

Json::Value builtRequest(FuzzedDataProvider& in, const Files& files) {
  Json::Value request(Json::objectValue);
  if (in.ConsumeBool()) {
    request["attributes"]["label"] = in.ConsumeRandomLengthString(16);
    if (in.ConsumeBool()) request["attributes"]["files"] = "replaced";
  }
  const int listKind = in.ConsumeIntegralInRange(0, 9);
  if (listKind == 0) return request;
  if (listKind == 1) {
    request["filelist"] = "not a list";
    return request;
  }
  Json::Value list(Json::arrayValue);
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) list.append(element(in, files));
  request["filelist"] = list;
  return request;
}

// The input's own JSON text; every string "path" of a "filelist" object is moved to a scratch path.
Json::Value textRequest(FuzzedDataProvider& in, const Files& files) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value request;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &request, &errors)) request = Json::Value(text);
  } catch (const Json::Exception&) {
    request = Json::Value(text);
  }
  if (request.isObject() && request["filelist"].isArray()) {
    for (Json::Value& item : request["filelist"]) {
      if (!item.isObject() || !item["path"].isString()) continue;
      item["path"] = files.paths[item["path"].asString().size() % files.paths.size()];
    }
  }
  return request;
}

// What the controller must make of the request, as far as the request alone decides it.
struct Expected {
  bool missingList = false;
  bool badShape = false;  // an element that is not an object, or a path that is not a text
  bool aboveLimit = false;
};

Expected expect(const Json::Value& request) {
  Expected e;
  const Json::Value* list = request.isObject() ? &request["filelist"] : nullptr;
  if (list == nullptr || !list->isArray() || list->empty()) {
    e.missingList = true;
    return e;
  }
  for (const Json::Value& item : *list) {
    if (!item.isObject() || (!item["path"].isNull() && !item["path"].isString())) e.badShape = true;
    if (!item.isObject()) continue;
    const Json::Value& data = item["data"];
    if (data.isObject() && data["type"].isString() && data["type"].asString() == "RAW" && data["length"].isUInt64() &&
        data["length"].asUInt64() > kLimit)
      e.aboveLimit = true;
  }
  return e;
}

// Whether every element reads, so that the call must succeed: the shapes are sound and no "data" is
// refused (the RAW numbers are unsigned integers up to the limit).
bool allReadable(const Json::Value& request) {
  for (const Json::Value& item : request["filelist"]) {
    if (!item.isMember("data")) continue;
    const Json::Value& data = item["data"];
    if (!data.isObject() || data["type"].isArray() || data["type"].isObject()) return false;
    if (!data["type"].isString() || data["type"].asString() != "RAW") continue;
    for (const char* name : {"offset", "length"})
      if (!data[name].isNull() && !data[name].isUInt64()) return false;
    if (data["length"].asUInt64() > kLimit) return false;
  }
  return true;
}

std::string contentOf(const Files& files, const std::string& path) {
  for (std::size_t i = 0; i < files.paths.size(); ++i)
    if (files.paths[i] == path) return files.contents[i];
  return {};
}

void checkResult(const Json::Value& request, const Json::Value& result, const Files& files) {
  const Json::Value& list = request["filelist"];
  const Json::Value& out = result["files"];
  FUZZ_CHECK(out.isArray() && out.size() == list.size());
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& item = list[i];
    FUZZ_CHECK(!out[i].isMember("path"));
    Json::Value without = item;
    without.removeMember("path");
    if (!item.isMember("data")) {
      FUZZ_CHECK(out[i] == without);
      continue;
    }
    FUZZ_CHECK(out[i]["data"]["value"].isString());
    const Json::Value& data = item["data"];
    if (!data["type"].isString() || data["type"].asString() != "RAW" || !data["offset"].isUInt64() ||
        !data["length"].isUInt64())
      continue;
    const std::string content = contentOf(files, item["path"].asString());
    const std::uint64_t offset = data["offset"].asUInt64();
    const std::uint64_t length = data["length"].asUInt64();
    const std::string bytes = offset < content.size() ? content.substr(offset, length) : std::string();
    FUZZ_CHECK(out[i]["data"]["value"].asString() == (bytes.empty() ? std::string() : Base64Codec().encode(bytes)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MetadataController& controller = *[] {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    // A library that is not there: the XML report is the fixed text, and no outside code runs.
    return new MetadataController(std::make_shared<MediaInfoLibrary>(fuzz::Scratch::get().file("no-media-library.so")));
  }();
  FuzzedDataProvider in(data, size);
  const Files files = writeFiles(in);
  const Json::Value request = in.ConsumeBool() ? builtRequest(in, files) : textRequest(in, files);
  const Expected expected = expect(request);

  largest.store(0);
  watching.store(true);
  bool succeeded = false;
  Json::Value result;
  try {
    result = controller.buildMetadata(request);
    succeeded = true;
  } catch (const Json::LogicError&) {
    // The JSON library's own refusal of a "type" that is no text or a RAW number that is no unsigned
    // integer: its text reaches the page as it is.
    watching.store(false);
    FUZZ_CHECK(!expected.missingList && !expected.badShape && !allReadable(request));
  } catch (const std::length_error& e) {
    watching.store(false);
    FUZZ_CHECK(expected.aboveLimit && !expected.badShape && !expected.missingList);
    FUZZ_CHECK(std::string(e.what()).find("above the limit of " + std::to_string(kLimit)) != std::string::npos);
  } catch (const std::runtime_error& e) {
    watching.store(false);
    FUZZ_CHECK(designed(e.what()));
    FUZZ_CHECK((std::string(e.what()) == "missing file list") == expected.missingList);
  } catch (...) {
    watching.store(false);
    FUZZ_CHECK(!"an error that is not the request's own escaped");
  }
  watching.store(false);
  FUZZ_CHECK(largest.load() <= kLargestAllocation);
  if (expected.missingList || expected.badShape) FUZZ_CHECK(!succeeded);
  if (!expected.missingList && !expected.badShape && allReadable(request)) FUZZ_CHECK(succeeded);
  if (succeeded) checkResult(request, result, files);
  return 0;
}
