// The base of the user interface's handler of the page's dialog requests: its answers go to the
// adapter registered at the time of each call, and fail plainly without one.

#include <gtest/gtest.h>

#include <stdexcept>

#include "modules/base/ServiceContainer.h"
#include "portal/ApiEventHandler.h"
#include "tests/portal/RecordingApiTransferAdapter.h"
#include "tests/support/ErrorOf.h"

TEST(ApiEventHandler, AnswersGoToTheAdapterRegisteredAtEachCall) {
  ApiEventHandler handler;
  MessagingService::SessionMessage answer;
  answer.context = "fileselect";
  answer.session = "s-1";
  handler.handleApiGuiEvent(answer);  // the base does nothing with a request

  EXPECT_EQ(errorOf<std::out_of_range>([&] { handler.sendResponse(answer); }), "invalid map<K, T> key");

  RecordingApiTransferAdapter first, second;
  ServiceContainer::registerInstance<IApiTransferAdapter>(&first);
  handler.sendResponse(answer);
  ServiceContainer::registerInstance<IApiTransferAdapter>(&second);
  handler.sendResponse(answer);
  ServiceContainer::unregister<IApiTransferAdapter>();
  ASSERT_EQ(first.sent().size(), 1u);
  EXPECT_EQ(first.sent()[0].context, "fileselect");
  EXPECT_EQ(first.sent()[0].session, "s-1");
  EXPECT_EQ(second.sent().size(), 1u);
}
