#pragma once
// ClickLearnMoreLinkMsgHandler: the "Learn more" link of the install prompt. Each click ("GUI learn
// more click event", 44, whose contents are not read) sends the analytics event "TessarinAppInstall" /
// "update-learn-more-click" with an empty label (sent as "none") and no value; nothing is answered.
//
// The reporter is made on the first click for the analytics address of the registered IJsonConfig and
// kept for the handler's life; only this handler uses it. Clicks come one at a time on the notifier's
// delivery thread, so making it takes no lock.

#include <memory>

#include "modules/base/UserCommandMessage.h"
#include "userlib/messages/DialogMsgHandler.h"
#include "userlib/update/AnalyticsReporterFactory.h"

class ClickLearnMoreLinkMsgHandler : public DialogMsgHandler {
 public:
  // Reporters from gaReporterFactory().
  ClickLearnMoreLinkMsgHandler();
  explicit ClickLearnMoreLinkMsgHandler(AnalyticsReporterFactory reporters);

  void onLearnMoreClick(const UserCommandMessage& command);
  // The kept reporter, made at the first call.
  std::shared_ptr<IGAReporter> getReporter();

 private:
  AnalyticsReporterFactory makeReporter_;
  std::shared_ptr<IGAReporter> reporter_;
};
