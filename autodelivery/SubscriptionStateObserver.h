#pragma once
// SubscriptionStateObserver: answers the web page's question whether watched-folder delivery is set up
// on this machine ("getautodeliveryinfo" requests on a messaging session), and for which
// subscriptions. While the stored subscriptions are still being checked with the portal the answer is
// not known yet: such a request waits, and every waiting request is answered once, all together, as
// soon as a state check finds the state settled.
//
// The state comes from the state query given at construction (the auto-delivery adapter's
// logConfigurationState, found in the ServiceContainer at each check):
//   0 not configured   answer "false" with no subscription
//   1 configuring      no answer; the requests keep waiting
//   2 configured       answer "true" with the query's list ({"autoDeliveryId", "emailAddress"} each)
//   anything else      as 0
//
// - onRequest(request): "Received request message <context>" at debug level; a reply handler holding
//   a copy of the request is connected to the pending replies, then checkState. So a request made
//   while the state is settled is answered at once, one made while configuring at the next settled
//   check.
// - checkState: the query, then answer for a settled state. The auto-delivery adapter calls it each
//   time its set of subscriptions changes; a check that finds nobody waiting publishes nothing.
// - answer(status, list): broadcast on the pending replies, a BroadcastOnceSignal, which forgets its
//   handlers at each broadcast: each waiting request is answered exactly once.
// - makeReply(request, status, list): MessageFormatter::formatAutoDeliveryInfo: type "response", the
//   request's session, originator and message id, context "getautodeliveryinfo", content
//   {"autodeliveryinfo":{"autoDeliveryIds":[...],"configured":"true"|"false","machineid":...},
//   "error":null,"status":"success"}.
// - sendReply(reply): published on the request's session (ISessionMessaging), which logs its own
//   failures and reports nothing back.
// - subscribe / unsubscribe: onRequest as the handler of "getautodeliveryinfo" on the messaging
//   provider ("SUBSCRIBE <context> in sub channel" / "UNSUBSCRIBE <context>" at debug level).
//
// Failures: the query's errors (the adapter missing from the ServiceContainer: std::out_of_range
// "invalid map<K, T> key") reach the caller of checkState or onRequest; a request connected before the
// failure stays waiting. A reply that cannot be built is logged on the pending replies' worker.
//
// Threads: requests arrive on the messaging threads, checks on the adapter's; both only connect to and
// broadcast on the pending replies, whose own lock orders them. Replies are built and published on the
// pending replies' worker thread, one at a time. The destructor waits for the replies already queued;
// requests still waiting then are dropped unanswered. Logs as "SubscriptionStateObserver".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/BroadcastOnceSignal.h"
#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "portal/MessageFormatter.h"

class SubscriptionStateObserver {
 public:
  // Fills the list of configured subscriptions and returns the state (0, 1 or 2).
  using StateQuery = std::function<int(std::vector<Json::Value>& configured)>;

  static constexpr int NOT_CONFIGURED = 0;
  static constexpr int CONFIGURING = 1;
  static constexpr int CONFIGURED = 2;

  explicit SubscriptionStateObserver(StateQuery query);
  virtual ~SubscriptionStateObserver();
  SubscriptionStateObserver(const SubscriptionStateObserver&) = delete;
  SubscriptionStateObserver& operator=(const SubscriptionStateObserver&) = delete;

  virtual void answer(const std::string& status, const std::vector<Json::Value>& configured);
  virtual void sendReply(const MessagingService::SessionMessage& reply);
  virtual MessagingService::SessionMessage makeReply(const MessagingService::SessionMessage& request,
                                                     const std::string& status,
                                                     const std::vector<Json::Value>& configured);

  void subscribe();
  void unsubscribe();
  void onRequest(const MessagingService::SessionMessage& request);
  void checkState();

 private:
  std::shared_ptr<ts::ptl::BroadcastOnceSignal> pendingReplies_;
  const StateQuery query_;
  MessageFormatter formatter_;
  LoggerPtr log_;
};
