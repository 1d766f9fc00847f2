// Texts that the message formatter reads: a message as JSON text (the transfer client's answer that
// carries the page request's address), the content of the page's "getfilesize" request, and a list of
// texts as a JSON array (paths in user-command payloads and from the desktop user interface). Checks
// that nothing throws; that a message read from any text is whole and writes as a text that reads back
// to a message writing the same text; that a "getfilesize" reply is the request itself unless the
// content is a JSON object, and otherwise an object whose "filelist" holds, at every index, the file
// entry of a text path, the object with a text "path" and the entry's members beside its own, or the
// element unchanged, with every other member as the page sent it, byte for byte (the file tests
// stubbed: nothing touches the disk); and of a list that
// it writes and reads back the same (the writer turns bytes that are not UTF-8 into U+FFFD once; after
// that, nothing changes), and that a list of valid texts reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "common/FilePath.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "portal/MessageFormatter.h"
#include "portal/StringVectorDeserializer.h"
#include "portal/StringVectorSerializer.h"

namespace {

// File tests from the path text alone: a folder ends with "/", a size is the text's length.
class StubbedFileTests : public MessageFormatter {
 public:
  std::uint64_t getFileSize(const fileops::FilePath& path) const override { return path.getUtf8String().size(); }
  bool isDirectory(const fileops::FilePath& path) const override {
    const std::string text = path.getUtf8String();
    return !text.empty() && text.back() == '/';
  }
  bool hasWritePermissions(const std::string&) const override { return false; }
};

// The element of a "getfilesize" reply is the entry of the request's element.
bool isEntryOf(const StubbedFileTests& files, const Json::Value& asked, const Json::Value& answered) {
  const Json::Value* path = asked.isString() ? &asked : JsonValueHelper::findMember(asked, "path");
  if (path == nullptr || !path->isString()) return answered == asked;
  if (!answered.isObject()) return false;
  const fileops::FilePath file(path->asString());
  if (answered["path"] != *path || answered["name"] != file.getFileName()) return false;
  if (answered["size"] != std::to_string(files.getFileSize(file))) return false;
  if (answered["isDirectory"] != (files.isDirectory(file) ? "true" : "false")) return false;
  // The object form keeps its other members.
  for (const std::string& name : asked.isObject() ? asked.getMemberNames() : std::vector<std::string>())
    if (name != "path" && name != "name" && name != "size" && name != "isDirectory" && answered[name] != asked[name])
      return false;
  return true;
}

void checkFileSizeReply(const std::string& content) {
  const StubbedFileTests files;
  MessagingService::SessionMessage request;
  request.session = "s";
  request.originator = "o";
  request.messageid = "m";
  request.type = "request";
  request.context = "getfilesize";
  request.content = content;
  const MessagingService::SessionMessage reply = files.formatFileListResponse(request);
  Json::Value asked;
  if (!JsonValueHelper::parseText(content, asked, false) || !asked.isObject()) {
    FUZZ_CHECK(files.messageToString(reply) == files.messageToString(request));
    return;
  }
  FUZZ_CHECK(reply.type == "response" && reply.context == "getfilesize" && reply.session == "s");
  FUZZ_CHECK(reply.originator == "o" && reply.messageid == "m");
  FUZZ_CHECK(!reply.content.empty() && reply.content.back() == '\n');
  Json::Value answered;
  FUZZ_CHECK(JsonValueHelper::parseText(reply.content, answered, false) && answered.isObject());
  Json::Value& askedList = asked["filelist"];  // null when absent, as in the reply
  Json::Value& answeredList = answered["filelist"];
  FUZZ_CHECK(answeredList.isArray() == askedList.isArray() && answeredList.size() == askedList.size());
  if (askedList.isArray()) {
    for (Json::ArrayIndex i = 0; i < askedList.size(); ++i) FUZZ_CHECK(isEntryOf(files, askedList[i], answeredList[i]));
    askedList = answeredList = Json::Value();
  }
  // Every other member comes back as the page sent it, byte for byte.
  FUZZ_CHECK(answered == asked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const MessageFormatter formatter;

  const MessagingService::SessionMessage message = formatter.parseSessionMessage(text);
  FUZZ_CHECK(message.currentpart == 1 && message.totalparts == 1);
  const std::string written = formatter.messageToString(message);
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  FUZZ_CHECK(formatter.messageToString(formatter.parseSessionMessage(written)) == written);

  checkFileSizeReply(text);

  const std::vector<std::string> list = StringVectorDeserializer::getVector(text);
  const StringVectorSerializer serializer(list);
  FUZZ_CHECK(serializer.getJsonString().empty() == list.empty());
  const std::vector<std::string> again = StringVectorDeserializer(serializer.getJsonString()).getVector();
  FUZZ_CHECK(again.size() == list.size());
  FUZZ_CHECK(StringVectorSerializer::getJsonString(again) == serializer.getJsonString());
  FUZZ_CHECK(StringVectorDeserializer::getVector(StringVectorSerializer::getJsonString(again)) == again);
  return 0;
}
