// The subscribe replies of the remote messaging service, as the poll loop reads them.
//
// Input: the body of a reply of status 200.
//
// Properties:
// - reading the items and the time token either succeeds or throws a std::exception, nothing else;
// - when the items are read, every item of element 0 is either a message or a presence action, none
//   lost, none made up;
// - every message read survives the part form of the wire (to_json, then populate) field for field;
// - a string at element 1 of an array is the token, unchanged;
// - a second reading of the same body gives the same.
#include <cstdint>
#include <string>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/MultipartMessage.h"
#include "messaging/PubNubSubscribeReply.h"

namespace {

// Runs one reading; false when it threw a std::exception.
template <typename Reading> bool reads(Reading reading) {
  try {
    reading();
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    FUZZ_CHECK(!"a reading threw something other than a std::exception");
  }
  return false;
}

bool readItems(const messaging::pub_nub_subscribe_reply& reply, messaging::pub_nub_subscribe_reply::contents& out) {
  return reads([&] { out = reply.items("c1-pnpres"); });
}

bool readToken(const messaging::pub_nub_subscribe_reply& reply, std::string& out) {
  return reads([&] { out = reply.time_token(); });
}

void checkPartForm(const messaging::message& m) {
  messaging::multipart_message part;
  part.originator = m.originator;
  part.messageid = m.messageid;
  part.type = m.type;
  part.context = m.context;
  part.content = m.content;
  part.currentpart = m.currentpart;
  part.totalparts = m.totalparts;
  messaging::message back;
  back.populate(part.to_json());
  FUZZ_CHECK(back.originator == m.originator);
  FUZZ_CHECK(back.messageid == m.messageid);
  FUZZ_CHECK(back.type == m.type);
  FUZZ_CHECK(back.context == m.context);
  FUZZ_CHECK(back.content == m.content);
  FUZZ_CHECK(back.currentpart == m.currentpart);
  FUZZ_CHECK(back.totalparts == m.totalparts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const messaging::pub_nub_subscribe_reply reply(body);

  messaging::pub_nub_subscribe_reply::contents contents;
  const bool itemsRead = readItems(reply, contents);
  std::string token;
  const bool tokenRead = readToken(reply, token);

  Json::Value root;
  const bool parsed = JsonValueHelper::parseText(body, root, false);
  if (!parsed) FUZZ_CHECK(!itemsRead && !tokenRead);
  if (itemsRead) {
    std::size_t items = 0;
    if (root.isArray() && (root[0u].isArray() || root[0u].isNull())) items = root[0u].size();
    FUZZ_CHECK(contents.messages.size() + contents.presence_actions.size() == items);
    for (const auto& m : contents.messages) checkPartForm(m);
  }
  if (parsed && root.isArray() && root.size() >= 2 && root[1u].isString()) {
    FUZZ_CHECK(tokenRead);
    FUZZ_CHECK(token == root[1u].asString());
  }

  messaging::pub_nub_subscribe_reply::contents again;
  std::string againToken;
  FUZZ_CHECK(readItems(reply, again) == itemsRead);
  FUZZ_CHECK(readToken(reply, againToken) == tokenRead);
  if (itemsRead) {
    FUZZ_CHECK(again.messages.size() == contents.messages.size());
    FUZZ_CHECK(again.presence_actions == contents.presence_actions);
  }
  FUZZ_CHECK(againToken == token);
  return 0;
}
