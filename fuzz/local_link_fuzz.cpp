// Texts that reach the local link's readers from a peer, the web page or the portal: command
// envelopes (requests and responses, written back as text), transfer documents, the event frames, and
// the log mask that every such text passes through. Checks that the mask leaves no secret of a
// document in the clear, whatever else the document holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "modules/Command.h"
#include "modules/JsonConverter.h"
#include "portal/TransferConfigProperties.h"

namespace {

bool readJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  CommandRequest request(text);
  CommandResponse response(text);
  CommandRequest again(request.toJson());
  (void)response.toJson();

  (void)TransferConfigMask::mask(text);
  TransferConfigProperties document(text);
  document.setProxyHost("proxy");
  (void)document.getDestinationDir();

  Json::Value value;
  if (readJson(text, value)) {
    try {
      (void)JsonConverter<AppTransferEvent>().parse(value);
    } catch (const Json::Exception&) {
      // a member of a kind the JSON library will not convert: reaches the frame handler, which drops it
    }
    try {
      (void)JsonConverter<AppTransferProgressEvent>().parse(value);
    } catch (const Json::Exception&) {
    }
  }

  // A secret placed beside the input's text, then embedded once more as a command's payload, never
  // survives the mask.
  Json::Value doc(Json::objectValue);
  doc["transferConfig"]["com.tessarin.interactivetransfer.engine.password"] = "Zq9-secret-Zq9";
  doc["note"] = text;
  CommandRequest carrier;
  carrier.setPayload(JsonValueHelper::styledText(doc));
  const std::string masked = TransferConfigMask::mask(carrier.toJson());
  // (An input that holds the text itself, or escapes that could spell it, proves nothing.)
  if (text.find("Zq9") == std::string::npos && text.find('\\') == std::string::npos &&
      masked.find("Zq9-secret-Zq9") != std::string::npos)
    std::abort();
  return 0;
}
