#pragma once
// TransferEventMapper: the base of every consumer of one transfer's event records (the handlers that
// the user process registers per transfer, the watchdog's transfer tracker). It routes a record to one
// of ten hook operations, first by its category, then status and event records by their code:
//
//   category        hook                 further, by code (records that are AppTransferEvent only)
//   0 "progress"    onProgress
//   1 "status"      onStatus             1 (STARTED) -> onTransferStarted
//   2 "event"       onEvent              0 (pre-transfer) -> onPreTransfer, 2 (pre-file) -> onPreFile,
//                                        6 (post-transfer) -> onTransferFinished
//   3 "error"       onError
//   4 "metadata"    onMetadata
//
// Every other status or event code reaches no hook, and so does a status or event record that is not
// an AppTransferEvent. A category outside the table makes dispatchByCategory throw std::runtime_error
// "Cannot find the handler for event category: " + the category's name ("unknown_category"); what to
// do with it is the consumer's choice.
//
// A consumer implements handleEvent, normally as `dispatchByCategory(event)(this, event)` with its own
// work around it, and overrides the hooks it needs; every hook but onStatus and onEvent does nothing
// here. The table entries make virtual calls, so an override is what runs, also for onStatus and
// onEvent themselves.
//
// The three tables are built once, on first use, and only read afterwards: routing takes no lock and
// may run on any thread. The class has no data of its own; a hook runs on the thread that delivered
// the record.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferEventIdentifier.h"

class TransferEventMapper {
 public:
  using EventPtr = std::shared_ptr<AppTransferEventIdentifier>;
  using RecordPtr = std::shared_ptr<AppTransferEvent>;
  // An entry of the category table: one hook call on the mapper.
  using CategoryHook = std::function<void(TransferEventMapper*, EventPtr)>;
  // An entry of the status or event table.
  using CodeHook = std::function<void(TransferEventMapper*, RecordPtr)>;
  using CodeTable = std::map<std::int32_t, CodeHook>;

  TransferEventMapper() = default;
  TransferEventMapper(const TransferEventMapper&) = delete;
  TransferEventMapper& operator=(const TransferEventMapper&) = delete;
  virtual ~TransferEventMapper() = default;

  // The entry for every record of the transfer.
  virtual void handleEvent(EventPtr event) = 0;
  // Routes by code through the status table.
  virtual void onStatus(EventPtr event);
  virtual void onProgress(EventPtr event);
  virtual void onError(EventPtr event);
  // Routes by code through the event table.
  virtual void onEvent(EventPtr event);
  virtual void onMetadata(EventPtr event);
  virtual void onPreFile(RecordPtr event);
  virtual void onPreTransfer(RecordPtr event);
  virtual void onTransferFinished(RecordPtr event);
  virtual void onTransferStarted(RecordPtr event);

 protected:
  // A copy of the category table's entry for the record's category; std::runtime_error (see above)
  // when it has none.
  static CategoryHook dispatchByCategory(const EventPtr& event);
  // Calls the entry of `table` for the record's code; nothing for a code without an entry or a record
  // that is not an AppTransferEvent.
  void dispatchByCode(const EventPtr& event, const CodeTable& table);

  static const CodeTable& statusTable();
  static const CodeTable& eventTable();
};
