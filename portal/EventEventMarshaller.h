#pragma once
// EventEventMarshaller: the page message of an event record (category 2), by the event's code:
//
//   code  context                                 content members (strings)
//   0     "cte_plugin_preTransfer"                "protocol" (the code text), "connectedServer", "usedRelay"
//   1     "tapi_connectionStatusComponentQueued"  "etatime"
//   2     "cte_plugin_preFile"                    "fileName" (the code text)
//   5     "tapi_retryTransfer"                    "currentretry", "maxretries"
//   6     "cte_plugin_postTransfer"               "status" (the code text), "destination", "transferSize",
//                                                 "logfile", and always "sandbox" "/" and
//                                                 "fileNamePairsAfterCollisionJSONArr" "[]" (a string)
//
// Any other code has no context and empty content; a record that cannot be read also gives empty
// content (getContent never throws). The message formatter builds the page's transfer-failure event
// with it (code 6, code text "FAILURE").

#include "portal/TransferEventMarshaller.h"

class EventEventMarshaller : public TransferEventMarshaller {
 public:
  std::string getContext(EventPtr event) override;
  std::string getContent(EventPtr event) override;
};
