/*
 * Turns the JSON text of a server list into Server objects and back, and reads a key and an iv
 * text from JSON. The reads start at parseJson; parseServers then hands elements one at a time to
 * readServer, and serializeServers writes the member names that readServer looks for, so both
 * directions must change together. Protocol names and kinds are mapped through one table in both
 * directions.
 */
#include "sdk/ServerList.h"

#include <json/json.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "sdk/TransferImpl.h"
#include "sdk/ValidationException.h"

namespace Plx {
namespace {

// The index is the protocol kind, so the order must stay, and the bounds in protocolName and
// protocolKind must follow the length.
const char* const kProtocolNames[] = {"udp", "tcp", "http"};

[[noreturn]] void invalidKey() { throw std::out_of_range("invalid map<K, T> key"); }

// Comments allowed but not kept: nothing read here is written back with them.
bool parseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

Server readServer(const Json::Value& element) {
  // isObject comes first because jsoncpp's operator[] with a name accepts only an object or null.
  // An element such as 5 therefore counts as having no target instead of raising a jsoncpp error.
  const std::string target = element.isObject() && element["target"].isString() ? element["target"].asString() : "";
  if (target.empty()) throw ValidationException("Mandatory JSON field target is not set");
  Server server;
  server.setHost(target);
  if (element["caCert"].isString()) server.setCaCertificate(element["caCert"].asString());
  const Json::Value& relays = element["relays"];
  if (relays.isArray()) {
    for (const Json::Value& relay : relays) server.addRelay(relay.isString() ? relay.asString() : "");
  }
  const Json::Value& protocols = element["protocols"];
  if (protocols.isObject()) {
    for (const std::string& name : protocols.getMemberNames()) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const int32_t kind = protocolKind(lower);
      const Json::Value& port = protocols[name];
      // A port that is absent, negative, fractional or a text such as "80" reads as 0, and the
      // protocol is still added.
      const uint32_t number = port.isUInt() ? port.asUInt() : 0;
      server.addProtocol({kind, static_cast<int32_t>(number)});
    }
  }
  return server;
}

}  // namespace

const char* protocolName(int32_t kind) {
  if (kind < 0 || kind > 2) invalidKey();
  return kProtocolNames[kind];
}

int32_t protocolKind(const std::string& lowerCaseName) {
  for (int32_t kind = 0; kind < 3; ++kind) {
    if (lowerCaseName == kProtocolNames[kind]) return kind;
  }
  invalidKey();
}

std::vector<Server> parseServers(const std::string& json) {
  std::vector<Server> servers;
  Json::Value root;
  if (!parseJson(json, root)) return servers;
  const auto readOne = [&servers](const Json::Value& element) {
    try {
      // readServer throws before the push, so a skipped element leaves no half-filled entry
      // behind.
      servers.push_back(readServer(element));
    } catch (const ValidationException&) {
      // An element without a target is skipped.
    }
  };
  // Iterating a null value visits nothing, which gives the empty list. Any other value that is not
  // an array goes to readOne once, where a bare number or text is skipped for want of a target.
  if (root.isArray() || root.isNull()) {
    for (const Json::Value& element : root) readOne(element);
  } else {
    readOne(root);
  }
  return servers;
}

std::string serializeServers(const std::vector<Server>& servers) {
  Json::Value list(Json::arrayValue);
  for (const Server& server : servers) {
    Json::Value object(Json::objectValue);
    object["target"] = server.getHost();
    object["caCert"] = TransferImpl::normalizePemText(server.getCaCertificate());
    Json::Value protocols(Json::objectValue);
    for (const ServerProtocol& protocol : server.getProtocols()) {
      protocols[protocolName(protocol.kind)] = static_cast<Json::UInt>(protocol.port);
    }
    object["protocols"] = protocols;
    Json::Value relays(Json::arrayValue);
    for (const std::string& relay : server.getRelays()) relays.append(relay);
    object["relays"] = relays;
    list.append(object);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, list) + "\n";
}

void FileCryptConfig::parse(const std::string& json) {
  Json::Value root;
  if (parseJson(json, root) && (root.isObject() || root.isNull()) && root["key"].isString() &&
      root["iv"].isString()) {
    // Both texts are stored only after all the checks have passed, so a failed parse leaves the
    // earlier key and iv in place.
    key_ = root["key"].asString();
    iv_ = root["iv"].asString();
    return;
  }
  throw std::runtime_error("file encryption config format is wrong");
}

}  // namespace Plx
