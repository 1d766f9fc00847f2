/*
 * Turns a click into one analytics event through a reporter that is built lazily, so constructing
 * the handler does not yet need a registered configuration.
 */
#include "userlib/messages/ClickLearnMoreLinkMsgHandler.h"

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

ClickLearnMoreLinkMsgHandler::ClickLearnMoreLinkMsgHandler() : ClickLearnMoreLinkMsgHandler(gaReporterFactory()) {}

ClickLearnMoreLinkMsgHandler::ClickLearnMoreLinkMsgHandler(AnalyticsReporterFactory reporters)
    : makeReporter_(std::move(reporters)) {}

void ClickLearnMoreLinkMsgHandler::onLearnMoreClick(const UserCommandMessage&) {
  getReporter()->reportEvent("TessarinAppInstall", "update-learn-more-click", "", -1);
}

std::shared_ptr<IGAReporter> ClickLearnMoreLinkMsgHandler::getReporter() {
  // If the lookup or the factory throws, reporter_ stays empty and the next click tries again.
  if (!reporter_) reporter_ = makeReporter_(ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl());
  return reporter_;
}
