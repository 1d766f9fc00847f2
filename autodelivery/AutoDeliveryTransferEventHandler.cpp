/*
 * Turns the events of one watched-folder transfer into portal calls and into user commands on the
 * IEventNotifier. The event methods keep the protocol, current file and transfer state in members,
 * and hand the portal calls to a queue with copies of the values they need. Start and end reports
 * are repeated until the portal has heard them, whereas progress and the manifest are sent once.
 * The order of events matters: progress needs an earlier pre-transfer and pre-file event, and the
 * completion step reports the state left by the post-transfer event.
 */
#include "autodelivery/AutoDeliveryTransferEventHandler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "autodelivery/ManifestCompletion.h"
#include "common/AppEnvironment.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/AutoDeliveryGuiKeys.h"
#include "modules/AutoDeliveryProgressEvent.h"
#include "modules/TaskScheduler.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/PLManifestRestCall.h"
#include "portal/PLPortalSubscription.h"
#include "portal/PLPostTransferRestCall.h"
#include "portal/PLTransferProgressRestCall.h"
#include "portal/PLTransferStartRestCall.h"

AutoDeliveryTransferEventHandler::AutoDeliveryTransferEventHandler(std::shared_ptr<AutoDeliveryTransferRequest> request,
                                                                   std::shared_ptr<PLUserSubscription> subscription)
    : request_(std::move(request)),
      subscription_(std::move(subscription)),
      log_(logger::get_logger("AutoDeliveryTransferEventHandler")) {
  // The other methods use both pointers without testing them, so a null one has to be stopped
  // here.
  if (!request_ || !subscription_)
    throw std::invalid_argument("AutoDeliveryTransferEventHandler needs a request and a subscription");
}

std::string AutoDeliveryTransferEventHandler::getTransferId() { return request_->getPlId(); }

void AutoDeliveryTransferEventHandler::handleEvent(EventPtr event) {
  if (!event) return;
  // A handler's exception costs this one event and does not reach the sender. A call that queue
  // has handed on runs outside this try block.
  try {
    dispatchByCategory(event)(this, event);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug)) log_->debug(e.what());
  }
}

void AutoDeliveryTransferEventHandler::queue(bool progress, std::function<void()> call) {
  // The lock fails when no shared_ptr owns this object, as when it is created directly or is
  // already being destroyed. The call then runs at once on the caller's thread.
  std::shared_ptr<AutoDeliveryTransferEventHandler> self = weak_from_this().lock();
  if (!self) {
    call();
    return;
  }
  // The calls passed in capture a bare this. Holding self next to them keeps the handler alive
  // until the queue lets go of the call.
  PortalCallQueue::Call held = [self = std::move(self), call = std::move(call)] { call(); };
  if (progress)
    calls_.postProgress(std::move(held));
  else
    calls_.post(std::move(held));
}

namespace {

// The end of one wait for a retry, told by the scheduler's task: fired, or the task dropped unrun (a
// cancel, the scheduler's stop), which its destruction tells.
struct RetryWake {
  std::mutex mutex;
  std::condition_variable changed;
  enum State { waiting, fired, dropped } state = waiting;
  void set(State to) {
    std::lock_guard<std::mutex> lock(mutex);
    // The first outcome wins. A task that runs sets fired, and the later destruction of its
    // trigger tries to set dropped, which this test ignores.
    if (state == waiting) state = to;
    changed.notify_all();
  }
};

// Not copyable, because each destroyed copy would report a dropped task. The scheduled lambda
// shares it through a shared_ptr instead, so the destructor runs once, when the last copy of the
// task is gone.
struct RetryTrigger {
  explicit RetryTrigger(std::shared_ptr<RetryWake> wake) : wake(std::move(wake)) {}
  RetryTrigger(const RetryTrigger&) = delete;
  RetryTrigger& operator=(const RetryTrigger&) = delete;
  ~RetryTrigger() { wake->set(RetryWake::dropped); }
  std::shared_ptr<RetryWake> wake;
};

}  // namespace

// Repeats the call until it returns true, blocking the current thread between attempts. There is
// no limit on attempts; it gives up only when no retry can be scheduled or the pending one is
// dropped. The text in what serves the log lines alone.
void AutoDeliveryTransferEventHandler::callUntilHeard(const char* what, const std::function<bool()>& call) {
  for (std::uint64_t attempt = 1;; ++attempt) {
    if (call()) return;
    // Tested on each round, since resolving a service that is not registered raises an error
    // instead of reaching this warning.
    if (!ServiceContainer::isRegistered<TaskScheduler>() || !ServiceContainer::isRegistered<IJsonConfig>()) {
      log_->warning("The portal did not hear the ", what, " of transfer ", logger::escaped(getTransferId()),
                    "; nothing to try it again with");
      return;
    }
    const std::uint32_t delay = ServiceContainer::resolve<IJsonConfig>()->getRestCallTimeout();
    auto wake = std::make_shared<RetryWake>();
    auto trigger = std::make_shared<RetryTrigger>(wake);
    // The trigger is moved into the task so that this function keeps no reference to it. A
    // reference left here would delay its destructor, and a cancelled task would go unnoticed
    // until the wait ran out.
    const std::string task = ServiceContainer::resolve<TaskScheduler>()->schedule(
        delay, [trigger = std::move(trigger)] { trigger->wake->set(RetryWake::fired); });
    if (task.empty()) {
      log_->warning("The portal did not hear the ", what, " of transfer ", logger::escaped(getTransferId()),
                    "; not tried again, the application is shutting down");
      return;
    }
    // The number logged is that of the coming attempt: after the first failure it reads 2.
    if (log_->is_enabled(logger::debug))
      log_->debug("retrying failed rest call: the ", what, " of transfer ", logger::escaped(getTransferId()),
                  " (attempt ", attempt + 1, ") in ", delay, " seconds");
    // A delay of 30 seconds gives a bound of 30 * 2 + 60 = 120 seconds. The state is tested under
    // the lock before waiting, so a task that fired earlier is not missed. If the bound passes
    // with the state still waiting, the loop tries the call again, just as after fired.
    std::unique_lock<std::mutex> lock(wake->mutex);
    // The scheduler's task ends the wait; the bound only keeps a lost task from holding the queue.
    wake->changed.wait_for(lock, std::chrono::seconds(delay) * 2 + std::chrono::seconds(60),
                           [&] { return wake->state != RetryWake::waiting; });
    if (wake->state == RetryWake::dropped) {
      log_->warning("The portal did not hear the ", what, " of transfer ", logger::escaped(getTransferId()),
                    "; its retry was cancelled");
      return;
    }
  }
}

void AutoDeliveryTransferEventHandler::onPreTransfer(RecordPtr event) {
  const std::string protocol = event->getCodeMessage();
  if (log_->is_enabled(logger::debug))
    log_->debug("Auto-Delivery Transfer Pretransfer event: ", logger::escaped(protocol));
  // Kept for the progress and end reports. The queued call gets its own copy, so it does not
  // depend on the member when it runs.
  protocol_ = protocol;
  queue(false, [this, protocol] {
    callUntilHeard("start", [this, protocol] { return PLTransferStartRestCall(subscription_, request_, protocol).execute(); });
  });
}

void AutoDeliveryTransferEventHandler::onPreFile(RecordPtr event) {
  // Nothing is sent here; the path stays in force for progress events until the next pre-file
  // event replaces it.
  currentFile_ = event->getCodeMessage();
  if (log_->is_enabled(logger::debug))
    log_->debug("Auto-Delivery Transfer Prefile event: ", logger::escaped(currentFile_));
}

void AutoDeliveryTransferEventHandler::onProgress(EventPtr event) {
  // Numbers that arrive before both the protocol and a file are known are dropped, for the local
  // listeners as well as for the portal.
  if (currentFile_.empty() || protocol_.empty()) return;
  const auto numbers = std::dynamic_pointer_cast<AppTransferProgressEvent>(event);
  if (!numbers) return;
  // The portal subscription is used without a null test, so the handler needs a subscription whose
  // configuration has been read.
  const std::shared_ptr<PLPortalSubscription> portal = subscription_->getPortalSubscription();
  auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(*numbers);
  progress->setFilePath(currentFile_);
  progress->setProtocol(protocol_);
  progress->setTransferDirection(portal->getTransferDirection());
  progress->setPortalUrl(portal->getPortalUrl());
  progress->setFolder(portal->getFolder());

  UserCommandMessage message = progress->toUserCommandMessage();
  message.setValue(AutoDeliveryGuiKeys::AUTO_DELIVERY_ID_KEY, subscription_->getAutoDeliveryId());
  publish(message);

  // Sent without callUntilHeard: a failed progress report is not repeated, as a later event brings
  // newer numbers. The call shares the progress object, which is not changed after this point.
  queue(true, [this, protocol = protocol_, progress] {
    PLTransferProgressRestCall(subscription_, request_, protocol, progress).execute();
  });
}

void AutoDeliveryTransferEventHandler::onTransferFinished(RecordPtr event) {
  // Has to be set before the metadata event arrives, because onMetadata copies it for the
  // completion message.
  transferState_ = event->getCodeMessage();
  if (log_->is_enabled(logger::debug))
    log_->debug("Auto-Delivery Transfer Post-Transfer event: ", logger::escaped(transferState_));
  publish(subscription_->toUserCommandMessage(AUTO_DELIVERY_POST_TRANSFER_EVENT));
  queue(false, [this, protocol = protocol_, event] {
    callUntilHeard("end", [this, protocol, event] {
      return PLPostTransferRestCall(subscription_, request_, protocol, event).execute();
    });
  });
}

void AutoDeliveryTransferEventHandler::onMetadata(EventPtr event) {
  const auto record = std::dynamic_pointer_cast<AppTransferEvent>(event);
  if (!record) return;
  if (log_->is_enabled(logger::trace)) log_->trace("Auto-Delivery Transfer final metadata event");
  // The values are taken from the record and the member now, so completeTransfer works on the
  // state as it was at this event.
  queue(false, [this, manifestPath = record->getManifestPath(),
                                 transferId = record->getTransferId().toString(), state = transferState_] {
    completeTransfer(manifestPath, transferId, state);
  });
}

void AutoDeliveryTransferEventHandler::completeTransfer(const std::string& manifestPath, const std::string& transferId,
                                                        const std::string& transferState) {
  // The file is read once and the later steps work on its text, so it can be removed before the
  // status is logged and the delivered files are worked out. An empty text skips the exclusion
  // list and the portal call, but TRANSFER_COMPLETED still goes out.
  const std::shared_ptr<ManifestObject> manifest = loadManifest(manifestPath);
  const std::string text = manifest->toString();
  if (!text.empty()) {
    // The exclusion list is limited to completed manifests, while the manifest itself goes to the
    // portal either way.
    if (manifest->isCompleted()) {
      const Json::Value files = ManifestCompletion::exclusionList(text, log_);
      if (!files.isNull()) writeExclusionList(files);
    }
    sendManifest(text);
  }
  removeManifestFile(manifestPath);
  ManifestCompletion::logCompletionStatus(text, transferId, log_);

  if (log_->is_enabled(logger::debug))
    log_->debug("notifying transfer complete transferId=", logger::escaped(transferId));
  UserCommandMessage completed(TRANSFER_COMPLETED);
  // This id comes from the metadata event, whereas getTransferId, used in the retry warnings,
  // gives the request's own id.
  completed.setValue(UserCommandKeys::TRANSFER_ID_KEY, transferId);
  completed.setValue(UserCommandKeys::REQUESTER_ID_KEY, request_->getRequesterId());
  completed.setValue(TRANSFER_STATE_KEY, transferState);
  std::string delivered = JsonValueHelper::compactText(ManifestCompletion::deliveredFiles(text));
  // Removes one closing line feed, so "[]" followed by a line feed is published as "[]". The empty
  // test is needed because back() on an empty string is undefined.
  if (!delivered.empty() && delivered.back() == '\n') delivered.pop_back();
  completed.setValue(DELIVERED_FILES_KEY, delivered);
  publish(completed);
}

void AutoDeliveryTransferEventHandler::writeExclusionList(const Json::Value& files) {
  // Only downloads keep an exclusion list; for another direction a completed transfer writes
  // nothing.
  if (subscription_->getPortalSubscription()->getTransferDirection() != PLPortalSubscription::DOWNLOAD) return;
  AutoDeliveryExclusionFileWriter(AppEnvironment::create()).writeExclusionList(subscription_, files);
}

void AutoDeliveryTransferEventHandler::sendManifest(const std::string& manifestText) {
  PLManifestRestCall(subscription_, request_).execute(manifestText);
}

void AutoDeliveryTransferEventHandler::publish(const UserCommandMessage& message) {
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}
