// The watched-folder helper's answers to the web page, published through a fake messaging provider.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "autodelivery/AutoDeliveryInitHelper.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/support/LineCapture.h"

namespace {

using MessagingService::SessionMessage;

SessionMessage pageRequest() {
  SessionMessage request;
  request.session = "sess-1";
  request.originator = "page-1";
  request.messageid = "msg-1";
  request.type = "request";
  request.context = "savetoken";
  return request;
}

TEST(AutoDeliveryInitHelper, PublishResponseSendsTheResponseAndLogsIt) {
  FakeSessionMessaging provider;
  ServiceContainer::registerInstance<ISessionMessaging>(&provider);
  LineCapture lines;
  logger::get_logger("AutoDeliveryInitHelper")->set_level(logger::debug);
  const MessageFormatter formatter;
  const SessionMessage response = formatter.createResponseMsg(pageRequest(), "{\"a\":1}\n");
  AutoDeliveryInitHelper().publishResponse(response);
  logger::get_logger("AutoDeliveryInitHelper")->set_level(logger::info);

  const std::vector<SessionMessage> published = provider.published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(formatter.messageToJson(published.front()), formatter.messageToJson(response));
  EXPECT_TRUE(lines.hasLineContaining("-DEBUG] PUBLISH response message for: savetoken\n" +
                                      formatter.messageToString(response)));

  // Without a messaging provider the lookup error reaches the caller.
  ServiceContainer::unregister<ISessionMessaging>();
  EXPECT_THROW(AutoDeliveryInitHelper().publishResponse(response), std::out_of_range);
}

}  // namespace
