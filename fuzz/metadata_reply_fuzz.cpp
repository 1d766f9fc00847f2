// The portal's reply to the PUT of a page's "filemetadata" request (MetadataController::processRequest
// over PLMetadataRestCall), with a fixed sound request naming one file of the scratch folder and the
// reply's status and body from the input (or no reply at all). The HTTP module is a stand-in of this
// target that records each request and answers it; nothing leaves the process.
//
// Properties:
// - processRequest never throws, and sends exactly one PUT, to the request's portal and endpoint;
// - the page's reply is one JSON object (compact, strict) whose "status" is "success" exactly for a
//   200 reply and "fail" otherwise, with "Rest call failed with status code: <status>" as the error's
//   message; its "response" is the portal's body, byte for byte when the body is UTF-8 (the reply is
//   JSON text: other bytes cannot stand in it as they came);
// - no log line holds the request's token (unless the portal's own body holds it: a reply's body is
//   logged with its secret members masked, not searched for values), and every log line is one line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "http/IHttpClientAdapter.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MediaInfoLibrary.h"
#include "portal/MetadataController.h"

namespace {

const char* const kToken = "md-Tk77-secret";

struct Settings : JsonConfig {
  Settings() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return "portal.test"; }
  std::string getRestVersionV5() const override { return "/REST/v5.0/"; }
};

// Answers every request with the input's reply; -1 (no reply) when the input says so.
struct Http : IHttpClientAdapter {
  std::vector<std::string> puts;
  int status = -1;
  std::string body;
  bool answered = false;

  std::shared_ptr<RestResponse> answer(const RestRequest&) {
    auto response = std::make_shared<RestResponse>();
    if (answered) {
      response->setStatusCode(status);
      response->setBody(body);
    }
    return response;
  }
  void getAsync(const RestRequest& request, RestCallback callback) override {
    FUZZ_CHECK(false);
    if (callback) callback(answer(request));
  }
  std::shared_ptr<RestResponse> get(const RestRequest&) override { FUZZ_CHECK(false); return nullptr; }
  std::shared_ptr<RestResponse> post(const RestRequest&) override { FUZZ_CHECK(false); return nullptr; }
  void postAsync(const RestRequest&, RestCallback) override { FUZZ_CHECK(false); }
  std::shared_ptr<RestResponse> put(const RestRequest& request) override {
    puts.push_back(request.url);
    return answer(request);
  }
  std::shared_ptr<RestResponse> del(const RestRequest&) override { FUZZ_CHECK(false); return nullptr; }
};

Json::Value strictlyParsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  FUZZ_CHECK(reader->parse(text.data(), text.data() + text.size(), &value, &errors));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Settings settings;
  static Http* http = new Http;
  static MetadataController* controller = [] {
    logger::set_all_loggers_level(logger::trace);  // the request's own trace line too
    ServiceContainer::registerInstance<IJsonConfig>(&settings);
    ServiceContainer::registerInstance<IHttpClientAdapter>(http);
    // No media library: the request asks only for raw bytes.
    return new MetadataController(std::make_shared<MediaInfoLibrary>(fuzz::Scratch::get().file("no-such-library.so")));
  }();
  static const std::string file = fuzz::Scratch::get().write("file.bin", "0123456789abcdef");
  fuzz::LogLines& log = fuzz::LogLines::get();
  log.clear();

  FuzzedDataProvider input(data, size);
  http->puts.clear();
  http->answered = input.ConsumeIntegralInRange(0, 9) > 0;
  const int statuses[] = {200, 200, 201, 204, 301, 400, 401, 403, 404, 500, 503, 0, -1};
  http->status = input.ConsumeBool() ? input.PickValueInArray(statuses) : input.ConsumeIntegral<int>();
  http->body = input.ConsumeRemainingBytesAsString();

  Json::Value request(Json::objectValue);
  request["portalurl"] = "acme";
  request["endpoint"] = "portal/acme/metadata";
  request["token"] = kToken;
  Json::Value element(Json::objectValue);
  element["path"] = file;
  element["data"]["type"] = "RAW";
  element["data"]["offset"] = 2;
  element["data"]["length"] = 4;
  request["filelist"].append(element);
  MessagingService::SessionMessage message;
  message.content = JsonValueHelper::compactText(request);
  message.messageid = "m-1";

  MessagingService::SessionMessage reply;
  try {
    reply = controller->processRequest(message);
  } catch (...) {
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(http->puts.size() == 1);
  FUZZ_CHECK(http->puts[0] == "https://acme.portal.test/REST/v5.0/portal/acme/metadata");

  const int status = http->answered ? http->status : -1;
  const Json::Value content = strictlyParsed(reply.content);
  FUZZ_CHECK(content.isObject());
  FUZZ_CHECK(content["status"].isString());
  FUZZ_CHECK(content["status"].asString() == (status == 200 ? "success" : "fail"));
  if (status != 200) {
    FUZZ_CHECK(content["error"]["message"].isString());
    FUZZ_CHECK(content["error"]["message"].asString() == "Rest call failed with status code: " + std::to_string(status));
  }
  FUZZ_CHECK(content["response"].isString());
  if (!http->answered)
    FUZZ_CHECK(content["response"].asString().empty());
  else if (fuzz::validUtf8(http->body))
    FUZZ_CHECK(content["response"].asString() == http->body);

  const bool echoed = http->body.find(kToken) != std::string::npos;
  for (const std::string& line : log.lines()) {
    if (!echoed) FUZZ_CHECK(line.find(kToken) == std::string::npos);
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  }
  return 0;
}
