// Texts that the message formatter reads: a message as JSON text (the transfer client's answer that
// carries the page request's address) and a list of texts as a JSON array (paths in user-command
// payloads and from the desktop user interface). Checks that nothing throws, that a message read from
// any text is whole and writes as a text that reads back to a message writing the same text, and the
// same of a list (the writer turns bytes that are not UTF-8 into U+FFFD once; after that, nothing
// changes), and that a list of valid texts reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "portal/MessageFormatter.h"
#include "portal/StringVectorDeserializer.h"
#include "portal/StringVectorSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const MessageFormatter formatter;

  const MessagingService::SessionMessage message = formatter.parseSessionMessage(text);
  FUZZ_CHECK(message.currentpart == 1 && message.totalparts == 1);
  const std::string written = formatter.messageToString(message);
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  FUZZ_CHECK(formatter.messageToString(formatter.parseSessionMessage(written)) == written);

  const std::vector<std::string> list = StringVectorDeserializer::getVector(text);
  const StringVectorSerializer serializer(list);
  FUZZ_CHECK(serializer.getJsonString().empty() == list.empty());
  const std::vector<std::string> again = StringVectorDeserializer(serializer.getJsonString()).getVector();
  FUZZ_CHECK(again.size() == list.size());
  FUZZ_CHECK(StringVectorSerializer::getJsonString(again) == serializer.getJsonString());
  FUZZ_CHECK(StringVectorDeserializer::getVector(StringVectorSerializer::getJsonString(again)) == again);
  return 0;
}
