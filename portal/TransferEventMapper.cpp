/*
 * Routes a transfer record to a virtual hook through lookup tables. dispatchByCategory only hands
 * back the entry, which the consumer then invokes; for status and event records the default hook
 * goes on to dispatchByCode with its own table, and that call runs the second hook. An override of
 * onStatus or onEvent that does not call the base version therefore cuts off the hooks behind it,
 * unless it calls dispatchByCode itself. An unknown category throws, while an unknown code is
 * ignored.
 */
#include "portal/TransferEventMapper.h"

#include <stdexcept>
#include <utility>

namespace {

// The status code of a transfer that has started, and the event codes with a hook.
constexpr std::int32_t kStarted = 1;
// Status and event codes are separate number ranges, so a code means something only together with
// its table: 1 leads to onTransferStarted for a status record and has no entry for an event
// record.
constexpr std::int32_t kPreTransfer = 0;
constexpr std::int32_t kPreFile = 2;
constexpr std::int32_t kPostTransfer = 6;

using EventPtr = TransferEventMapper::EventPtr;
using RecordPtr = TransferEventMapper::RecordPtr;
using CategoryTable = std::map<std::int32_t, TransferEventMapper::CategoryHook>;

// A table entry: the virtual call of one hook, so that an override is what runs.
template <typename Ptr, void (TransferEventMapper::*Hook)(Ptr)>
void call(TransferEventMapper* mapper, Ptr event) {
  (mapper->*Hook)(std::move(event));
}

const CategoryTable& categoryTable() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // which is what lets later lookups go without a lock.
  static const CategoryTable table = {
      {AppTransferEventIdentifier::PROGRESS, &call<EventPtr, &TransferEventMapper::onProgress>},
      {AppTransferEventIdentifier::STATUS, &call<EventPtr, &TransferEventMapper::onStatus>},
      {AppTransferEventIdentifier::EVENT, &call<EventPtr, &TransferEventMapper::onEvent>},
      {AppTransferEventIdentifier::ERROR, &call<EventPtr, &TransferEventMapper::onError>},
      {AppTransferEventIdentifier::METADATA, &call<EventPtr, &TransferEventMapper::onMetadata>},
  };
  return table;
}

}  // namespace

const TransferEventMapper::CodeTable& TransferEventMapper::statusTable() {
  static const CodeTable table = {
      {kStarted, &call<RecordPtr, &TransferEventMapper::onTransferStarted>},
  };
  return table;
}

const TransferEventMapper::CodeTable& TransferEventMapper::eventTable() {
  static const CodeTable table = {
      {kPreTransfer, &call<RecordPtr, &TransferEventMapper::onPreTransfer>},
      {kPreFile, &call<RecordPtr, &TransferEventMapper::onPreFile>},
      {kPostTransfer, &call<RecordPtr, &TransferEventMapper::onTransferFinished>},
  };
  return table;
}

TransferEventMapper::CategoryHook TransferEventMapper::dispatchByCategory(const EventPtr& event) {
  // The event must not be empty: it is dereferenced here without a test.
  const std::int32_t category = event->getEventCategory();
  const auto found = categoryTable().find(category);
  if (found == categoryTable().end())
    throw std::runtime_error("Cannot find the handler for event category: " +
                             AppTransferEventIdentifier::categoryName(category));
  return found->second;
}

void TransferEventMapper::dispatchByCode(const EventPtr& event, const CodeTable& table) {
  // The cast result shares ownership of the record, so the hook may keep it. An empty event casts
  // to an empty pointer and is dropped by the next line as well.
  RecordPtr record = std::dynamic_pointer_cast<AppTransferEvent>(event);
  if (!record) return;
  const auto found = table.find(static_cast<std::int32_t>(record->getCode()));
  if (found != table.end()) found->second(this, std::move(record));
}

void TransferEventMapper::onStatus(EventPtr event) { dispatchByCode(event, statusTable()); }
void TransferEventMapper::onEvent(EventPtr event) { dispatchByCode(event, eventTable()); }
void TransferEventMapper::onProgress(EventPtr) {}
void TransferEventMapper::onError(EventPtr) {}
void TransferEventMapper::onMetadata(EventPtr) {}
void TransferEventMapper::onPreFile(RecordPtr) {}
void TransferEventMapper::onPreTransfer(RecordPtr) {}
void TransferEventMapper::onTransferFinished(RecordPtr) {}
void TransferEventMapper::onTransferStarted(RecordPtr) {}
