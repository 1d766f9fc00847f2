/*
 * Parses the request text, takes its transferConfig object and runs two checks on it, mode first
 * and servers second. The first refusal throws, so a request wrong in both reports only its mode.
 * Both checks read members through one lookup that treats a JSON null as absent.
 */
#include "client/TransferRequestCheck.h"

#include <json/value.h>

#include <exception>
#include <stdexcept>

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "sdk/ServerList.h"

namespace client {

namespace {

const std::string kPrefix = "com.tessarin.interactivetransfer.engine.";

// A scalar as it reaches the library (the configurator's value text, in short: texts as they are,
// other kinds as JSON); nullptr for an absent or null member.
const Json::Value* member(const Json::Value& config, const std::string& suffix) {
  const Json::Value* value = JsonValueHelper::findMember(config, kPrefix + suffix);
  return value == nullptr || value->isNull() ? nullptr : value;
}

void checkMode(const Json::Value& config) {
  const Json::Value* mode = member(config, "mode");
  if (mode == nullptr) return;
  // The type is tested first, so asString runs on texts only; the comparison is exact and "send"
  // is refused.
  if (mode->isString() && (mode->asString() == "SEND" || mode->asString() == "RECEIVE")) return;
  std::string shown = mode->isString() ? mode->asString() : JsonValueHelper::compactText(*mode);
  if (!mode->isString() && !shown.empty() && shown.back() == '\n') shown.pop_back();
  // The cut comes before the escaping: 64 limits the raw bytes, not the length of the escaped
  // text.
  throw std::invalid_argument("Unknown transfer mode \"" + logger::escaped(shown.substr(0, 64)) +
                              "\": the mode is SEND or RECEIVE");
}

void checkServers(const Json::Value& config) {
  // A servers member decides alone: when it is unusable, a good url_list does not rescue the
  // request.
  if (const Json::Value* servers = member(config, "servers")) {
    if (!servers->isString()) throw std::invalid_argument("Unusable server list: the servers are not a JSON text");
    std::size_t count = 0;
    try {
      count = Plx::parseServers(servers->asString()).size();
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("Unusable server list: ") + e.what());
    }
    // Thrown outside the try, so that the catch does not prefix the message a second time.
    if (count == 0) throw std::invalid_argument("Unusable server list: it names no server");
    return;
  }
  const Json::Value* urls = member(config, "url_list");
  if (urls == nullptr || (urls->isString() && urls->asString().empty()) || urls->isArray() || urls->isObject())
    throw std::invalid_argument("No server to connect to: the request has neither servers nor a url_list");
}

}  // namespace

void checkTransferRequest(const std::string& request) {
  Json::Value root;
  if (!JsonValueHelper::parseText(request, root, false) || !root.isObject())
    throw std::invalid_argument("The transfer request is not a JSON object");
  const Json::Value* found = JsonValueHelper::findMember(root, "transferConfig");
  // A missing or non-object transferConfig becomes an empty object: "{}" passes the mode check and
  // is refused for having no server.
  const Json::Value config = found != nullptr && found->isObject() ? *found : Json::Value(Json::objectValue);
  checkMode(config);
  checkServers(config);
}

}  // namespace client
