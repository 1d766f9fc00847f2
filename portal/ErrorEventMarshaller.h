#pragma once
// ErrorEventMarshaller: the page message of an error record (category 3), context "cte_plugin_warn",
// content {"errorCode": the code read as an unsigned 32-bit number in decimal (-1 gives
// "4294967295"), "shortMessage": the code text, "propertyName": the record's property name}.

#include "portal/TransferEventMarshaller.h"

class ErrorEventMarshaller : public TransferEventMarshaller {
 public:
  std::string getContext(EventPtr event) override;
  std::string getContent(EventPtr event) override;
};
