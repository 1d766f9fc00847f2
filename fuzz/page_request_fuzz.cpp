// What the API transfer adapter reads of a page request before it acts on it: the engine properties of
// a transfer request (PageEngineProperties), the originators of a session time-out, and the paths of a
// "getfilesize" request that the user did not choose.
//
// Input: one selector byte, then the text.
//
// Properties:
// - engine properties: apply never throws; afterwards "logging.path" is gone; it names the jsId exactly
//   when a present jsId is not [A-Za-z0-9._-]{1,128} or is "." or ".."; every endpoint before the one
//   it names (all, when it names none) is empty or starts with "https://" (any case) without a blank
//   or control character; it names nothing but these three;
// - originators: no piece holds a comma, pieces are ascending and distinct, every piece is a run of the
//   text between commas, and their number is at most the number of commas plus one;
// - file sizes: with every path refused, no element of the reply's "filelist" carries "size" or
//   "isDirectory" that the request did not, and no file test runs.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <json/value.h>

#include "common/FilePath.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "portal/ApiTransferAdapter.h"
#include "portal/MessageFormatter.h"
#include "portal/PageEngineProperties.h"

namespace {

bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// What any accepted endpoint must at least be (the product also parses it and wants a host).
bool httpsLooking(const std::string& text) {
  if (text.size() <= 8 || JsonValueHelper::lowerCase(text.substr(0, 8)) != "https://") return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool jsIdKeepsRule(const Json::Value& properties) {
  const Json::Value* value = JsonValueHelper::findMember(properties, PageEngineProperties::JS_ID);
  return value == nullptr || (value->isString() && plainName(value->asString()));
}

bool endpointLooksRight(const Json::Value& properties, const char* name) {
  const Json::Value* value = JsonValueHelper::findMember(properties, name);
  if (value == nullptr) return true;
  return value->isString() && (value->asString().empty() || httpsLooking(value->asString()));
}

void checkProperties(const std::string& text) {
  Json::Value properties;
  if (!JsonValueHelper::parseText(text, properties, false)) return;
  const bool object = properties.isObject();
  const std::string broken = PageEngineProperties::apply(properties);
  if (!object) {
    FUZZ_CHECK(broken.empty());
    return;
  }
  FUZZ_CHECK(!properties.isMember(PageEngineProperties::LOGGING_PATH));
  // The jsId rule is exact; the endpoints are at least of the https form when taken.
  FUZZ_CHECK((broken == PageEngineProperties::JS_ID) == !jsIdKeepsRule(properties));
  if (broken.empty()) {
    FUZZ_CHECK(endpointLooksRight(properties, PageEngineProperties::MANIFEST_ENDPOINT));
    FUZZ_CHECK(endpointLooksRight(properties, PageEngineProperties::METRICS_ENDPOINT));
  } else if (broken == PageEngineProperties::METRICS_ENDPOINT) {
    FUZZ_CHECK(endpointLooksRight(properties, PageEngineProperties::MANIFEST_ENDPOINT));
  } else {
    FUZZ_CHECK(broken == PageEngineProperties::JS_ID || broken == PageEngineProperties::MANIFEST_ENDPOINT);
  }
}

void checkOriginators(const std::string& text) {
  const std::set<std::string> pieces = ApiTransferAdapter::splitOriginatorSet(text);
  std::size_t commas = 0;
  for (char c : text) commas += c == ',';
  FUZZ_CHECK(pieces.size() <= commas + 1);
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(piece.find(',') == std::string::npos);
    FUZZ_CHECK(("," + text + ",").find("," + piece + ",") != std::string::npos);
  }
}

class CountingFileTests : public MessageFormatter {
 public:
  std::uint64_t getFileSize(const fileops::FilePath&) const override {
    ++tests;
    return 0;
  }
  bool isDirectory(const fileops::FilePath&) const override {
    ++tests;
    return false;
  }
  mutable int tests = 0;
};

void checkFileSizes(const std::string& text) {
  CountingFileTests formatter;
  MessagingService::SessionMessage request;
  request.context = "getfilesize";
  request.content = text;
  const MessagingService::SessionMessage reply =
      formatter.formatFileListResponse(request, [](const std::string&) { return false; });
  FUZZ_CHECK(formatter.tests == 0);
  Json::Value asked, answered;
  if (!JsonValueHelper::parseText(text, asked, false) || !asked.isObject()) return;
  FUZZ_CHECK(JsonValueHelper::parseText(reply.content, answered, false));
  const Json::Value* before = JsonValueHelper::findMember(asked, "filelist");
  const Json::Value* after = JsonValueHelper::findMember(answered, "filelist");
  if (before == nullptr || !before->isArray()) return;
  FUZZ_CHECK(after != nullptr && after->isArray() && after->size() == before->size());
  for (Json::ArrayIndex i = 0; i < before->size(); ++i) {
    for (const char* member : {"size", "isDirectory"}) {
      const bool had = (*before)[i].isObject() && (*before)[i].isMember(member);
      if (!had) FUZZ_CHECK(!(*after)[i].isObject() || !(*after)[i].isMember(member));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: checkProperties(text); break;
    case 1: checkOriginators(text); break;
    default: checkFileSizes(text); break;
  }
  return 0;
}
