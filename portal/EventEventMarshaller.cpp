/*
 * Maps an event's code to a page context and a builder function through one table. getContext and
 * getContent look up the same entry, so a code that has a context also has a builder. getContent
 * hands the builder an empty JSON object to fill and then turns it into text.
 */
#include "portal/EventEventMarshaller.h"

#include <cstdint>
#include <exception>
#include <map>

#include "messaging/MessageKeys.h"

namespace {

using Builder = void (*)(const AppTransferEvent&, Json::Value&);

struct Entry {
  const char* context;
  Builder builder;
};

// The record's code text changes its role with the code: the protocol here, the file name in
// preFile and the status in postTransfer.
void preTransfer(const AppTransferEvent& record, Json::Value& content) {
  content[MessageKeys::PROTOCOL_KEY] = record.getCodeMessage();
  content[MessageKeys::CONNECTED_SERVER_KEY] = record.getConnectedServer();
  content[MessageKeys::USED_RELAY_KEY] = record.getUsedRelay();
}

void queued(const AppTransferEvent& record, Json::Value& content) {
  content[MessageKeys::EST_TIME_KEY] = record.getEtaTime();
}

void preFile(const AppTransferEvent& record, Json::Value& content) {
  content[MessageKeys::FILENAME_KEY] = record.getCodeMessage();
}

void retry(const AppTransferEvent& record, Json::Value& content) {
  content[MessageKeys::RETRY_CURRENT_COUNT] = record.getCurrentRetry();
  content[MessageKeys::RETRY_MAX_COUNT] = record.getMaxRetries();
}

void postTransfer(const AppTransferEvent& record, Json::Value& content) {
  content[MessageKeys::STATUS_KEY] = record.getCodeMessage();
  content[MessageKeys::DESTINATION_KEY] = record.getDestination();
  content[MessageKeys::SANDBOX_KEY] = MessageKeys::FORWARD_SLASH_VALUE;
  content[MessageKeys::TRANSFER_SIZE_KEY] = record.getBytesTransferred();
  content[MessageKeys::LOG_FILE_KEY] = record.getLogFile();
  content[MessageKeys::PAIRS_AFTER_COLLISION_KEY] = MessageKeys::PAIRS_AFTER_COLLISION_VALUE;
}

// The table is built on the first call and not changed afterwards, so the returned pointers stay
// valid. Code 5 gives the retry entry; code 3 has none and gives null.
const Entry* entryOf(std::uint32_t code) {
  static const std::map<std::uint32_t, Entry> table = {
      {0, {MessageKeys::CONTEXT_PRETRANSFER, &preTransfer}},
      {1, {MessageKeys::CONTEXT_QUEUED, &queued}},
      {2, {MessageKeys::CONTEXT_PREFILE, &preFile}},
      {5, {MessageKeys::CONTEXT_RETRY, &retry}},
      {6, {MessageKeys::CONTEXT_POST_TRANSFER, &postTransfer}},
  };
  const auto found = table.find(code);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

// Has no try block, unlike getContent: an exception from reading the record reaches the caller.
std::string EventEventMarshaller::getContext(EventPtr event) {
  const Entry* entry = entryOf(transferEvent(event).getCode());
  return entry != nullptr ? entry->context : std::string();
}

std::string EventEventMarshaller::getContent(EventPtr event) {
  try {
    const AppTransferEvent& record = transferEvent(event);
    const Entry* entry = entryOf(record.getCode());
    // An unknown code gives an empty text, not the "{}" of an empty object.
    if (entry == nullptr) return std::string();
    Json::Value content(Json::objectValue);
    entry->builder(record, content);
    return contentText(content);
  } catch (const std::exception&) {
    return std::string();
  }
}
