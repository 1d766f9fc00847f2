#pragma once
// StatusEventMarshaller: the page message of a status record (category 1). Context by the state:
// 1 STARTED "cte_plugin_transferStarted", 2 to 7 (CONNECTING to DISCONNECTED)
// "cte_plugin_connectionStatusChange", none for any other state (the browser handler sends nothing
// then). Content {"status": the record's code text, the state's name}.

#include "portal/TransferEventMarshaller.h"

class StatusEventMarshaller : public TransferEventMarshaller {
 public:
  std::string getContext(EventPtr event) override;
  std::string getContent(EventPtr event) override;
};
