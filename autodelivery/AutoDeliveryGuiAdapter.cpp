/*
 * Turns four watched-folder commands into menu messages by way of an in-memory map from portal to
 * subscription entries. A handler decodes the payload through withSubscription, changes the map
 * and builds its outgoing message under menuMutex_, then publishes once the lock is released.
 * Adding or removing an entry leads to a full rebuild that renumbers the lines, while a status
 * change sends one line under the number stored by the last rebuild. A configured command
 * therefore has to come before progress or post-transfer commands can find their entry.
 */
#include "autodelivery/AutoDeliveryGuiAdapter.h"

#include <charconv>
#include <exception>
#include <optional>

#include "common/ByteFormatter.h"
#include "modules/AutoDeliveryGuiKeys.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PLPortalSubscription.h"
#include "portal/PLUserSubscription.h"

namespace {

using Keys = AutoDeliveryGuiKeys;

constexpr const char* kIndent = "    ";
constexpr std::size_t kCountColumns = 9;

// The decimal number at the start of the text; 0 when there is none or it does not fit.
std::uint64_t countOf(const std::string& text) {
  // Unsigned from_chars accepts neither a leading blank nor a sign: "12ab" gives 12, while " 12"
  // and "-5" give 0. A number beyond 64 bits reports an error and ends as 0 too.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

std::string rightAligned(const std::string& text, std::size_t columns) {
  // The length is tested first because the subtraction is unsigned and would wrap for a longer
  // text. A text of 6 characters in 9 columns gets 3 blanks in front.
  return text.size() >= columns ? text : std::string(columns - text.size(), ' ') + text;
}

bool isUpload(const PLUserSubscription& subscription) {
  return subscription.getPortalSubscription()->getTransferDirection() == PLPortalSubscription::UPLOAD;
}

std::string waitingStatus(const PLUserSubscription& subscription) {
  return std::string(kIndent) + (isUpload(subscription) ? Keys::WAITING_FOR_UPLOAD_TEXT : Keys::WAITING_FOR_DOWNLOAD_TEXT);
}

}  // namespace

AutoDeliveryGuiAdapter::AutoDeliveryGuiAdapter() : log_(logger::get_logger("AutoDeliveryGuiAdapter")) {}

AutoDeliveryGuiAdapter::~AutoDeliveryGuiAdapter() {
  if (!subscribed_) return;
  try {
    // An exception leaving the destructor would end the process, so a failure is logged instead.
    // The qualified name shows which version runs: an override in a derived class is out of reach
    // by now.
    AutoDeliveryGuiAdapter::unsubscribe();
  } catch (const std::exception& e) {
    log_->error("Cannot unsubscribe the watched-folder menu: ", e.what());
  }
}

void AutoDeliveryGuiAdapter::subscribe() {
  if (subscribed_) return;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  progressId_ = notifier->subscribe(AUTO_DELIVERY_PROGRESS_EVENT,
                                    [this](UserCommandMessage& message) { handleProgress(message); });
  postTransferId_ = notifier->subscribe(AUTO_DELIVERY_POST_TRANSFER_EVENT,
                                        [this](UserCommandMessage& message) { handlePostTransfer(message); });
  configuredId_ = notifier->subscribe(AUTO_DELIVERY_CONFIGURED,
                                      [this](UserCommandMessage& message) { handleConfigured(message); });
  notConfiguredId_ = notifier->subscribe(AUTO_DELIVERY_NOT_CONFIGURED,
                                         [this](UserCommandMessage& message) { handleNotConfigured(message); });
  // Raised once all four ids are stored, because unsubscribe hands back exactly these. The lambdas
  // hold a raw this, so the object has to outlive its subscriptions. Flag and ids are not covered
  // by menuMutex_, so subscribe and unsubscribe must not run at the same time.
  subscribed_ = true;
}

void AutoDeliveryGuiAdapter::unsubscribe() {
  if (!subscribed_) return;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  for (const SubscriptionId& id : {progressId_, postTransferId_, configuredId_, notConfiguredId_})
    notifier->unsubscribe(id);
  subscribed_ = false;
}

template <typename Work>
void AutoDeliveryGuiAdapter::withSubscription(const UserCommandMessage& message, Work work) {
  // The optional lets the construction sit inside the try while the work runs outside it; an
  // exception thrown by the work is thus not reported as an unreadable payload.
  std::optional<PLUserSubscription> subscription;
  try {
    subscription.emplace(message);
  } catch (const std::exception& e) {
    log_->error("Cannot read the watched-folder subscription of \"", message.getUserCmdTypeAsString(), "\": ",
                e.what());
    return;
  }
  work(*subscription);
}

std::string AutoDeliveryGuiAdapter::progressLine(const UserCommandMessage& message) {
  const std::uint64_t done = countOf(message.getValue(Keys::PROGRESS_EVENT_BYTES_TRANSFERRED_KEY));
  const std::uint64_t total = countOf(message.getValue(Keys::PROGRESS_EVENT_TOTAL_BYTES_KEY));
  return kIndent + rightAligned(ByteFormatter::formatBytes(done, 1), kCountColumns) + "/" +
         rightAligned(ByteFormatter::formatBytes(total, 1), kCountColumns) + "  " +
         message.getValue(Keys::PROGRESS_EVENT_PERCENT_KEY) + " %";
}

void AutoDeliveryGuiAdapter::handleConfigured(const UserCommandMessage& message) {
  withSubscription(message, [this](const PLUserSubscription& subscription) {
    const std::shared_ptr<PLPortalSubscription> portal = subscription.getPortalSubscription();
    MenuEntry entry;
    entry.label = std::string(kIndent) + (isUpload(subscription) ? Keys::TRANSFER_UPLOAD_TEXT : Keys::TRANSFER_DOWNLOAD_TEXT);
    entry.status = waitingStatus(subscription);
    entry.folderLine = kIndent + portal->getFolder();
    UserCommandMessage menu;
    {
      std::lock_guard<std::mutex> lock(menuMutex_);
      std::shared_ptr<PortalEntries>& entries = menu_[portal->getPortalUrl()];
      // A portal seen for the first time has a null pointer here. The assignment that follows
      // replaces an existing entry whole, so configured is true and inProgress false again:
      // configuring a subscription anew cancels a removal that was waiting for the end of its
      // transfer.
      if (!entries) entries = std::make_shared<PortalEntries>();
      (*entries)[subscription.getAutoDeliveryId()] = entry;
      menu = buildMenuMessage();
    }
    publish(menu);
  });
}

void AutoDeliveryGuiAdapter::handleNotConfigured(const UserCommandMessage& message) {
  withSubscription(message, [this](const PLUserSubscription& subscription) {
    UserCommandMessage menu;
    {
      std::lock_guard<std::mutex> lock(menuMutex_);
      const auto portal = menu_.find(subscription.getPortalSubscription()->getPortalUrl());
      if (portal == menu_.end()) return;
      const auto entry = portal->second->find(subscription.getAutoDeliveryId());
      if (entry == portal->second->end()) return;
      // The marked entry keeps its lines, so progress messages still find their number;
      // handlePostTransfer sees the mark and does the removal.
      if (entry->second.inProgress) {
        entry->second.configured = false;
        return;
      }
      // Invalidates the iterator entry, and portal as well when this was its last subscription, so
      // neither may be used after this call.
      erase(subscription);
      menu = buildMenuMessage();
    }
    publish(menu);
  });
}

void AutoDeliveryGuiAdapter::handleProgress(const UserCommandMessage& message) {
  withSubscription(message, [this, &message](const PLUserSubscription& subscription) {
    const std::string line = progressLine(message);
    UserCommandMessage update;
    {
      std::lock_guard<std::mutex> lock(menuMutex_);
      MenuEntry* entry = findEntry(subscription, "progress");
      if (entry == nullptr) return;
      entry->status = line;
      entry->inProgress = true;
      // Built under the lock because entry points into the map and its line number changes with
      // each rebuild.
      update = statusLineMessage(*entry);
    }
    publish(update);
  });
}

void AutoDeliveryGuiAdapter::handlePostTransfer(const UserCommandMessage& message) {
  withSubscription(message, [this](const PLUserSubscription& subscription) {
    UserCommandMessage update;
    {
      std::lock_guard<std::mutex> lock(menuMutex_);
      MenuEntry* entry = findEntry(subscription, "post-transfer");
      if (entry == nullptr) return;
      if (entry->configured) {
        entry->status = waitingStatus(subscription);
        // From here on a not-configured command removes the entry at once instead of marking it.
        entry->inProgress = false;
        update = statusLineMessage(*entry);
      } else {
        erase(subscription);
        // A removal moves the entries behind it up by three lines or more, so a single status line
        // would not do.
        update = buildMenuMessage();
      }
    }
    publish(update);
  });
}

// The caller must hold menuMutex_ and drop the pointer before releasing it. Inserting other
// entries leaves a map element in place, but erasing this one makes the pointer dangle.
AutoDeliveryGuiAdapter::MenuEntry* AutoDeliveryGuiAdapter::findEntry(const PLUserSubscription& subscription,
                                                                     const char* what) {
  const std::string portalUrl = subscription.getPortalSubscription()->getPortalUrl();
  const auto portal = menu_.find(portalUrl);
  if (portal == menu_.end()) {
    log_->error("Cannot handle ", what, " event because portal \"", portalUrl, "\" was not found in list of menu items");
    return nullptr;
  }
  const std::string id = subscription.getAutoDeliveryId();
  const auto entry = portal->second->find(id);
  if (entry == portal->second->end()) {
    log_->error("Cannot handle ", what, " event because Auto Delivery ID \"", id,
                "\" was not found in list of menu items");
    return nullptr;
  }
  return &entry->second;
}

void AutoDeliveryGuiAdapter::erase(const PLUserSubscription& subscription) {
  const auto portal = menu_.find(subscription.getPortalSubscription()->getPortalUrl());
  if (portal == menu_.end()) return;
  portal->second->erase(subscription.getAutoDeliveryId());
  // An emptied portal left in the map would still get its address line, and menu_.empty() would
  // not become true, so the hide message would not be sent.
  if (portal->second->empty()) menu_.erase(portal);
}

UserCommandMessage AutoDeliveryGuiAdapter::buildMenuMessage() {
  if (menu_.empty()) return UserCommandMessage(GUI_HIDE_AUTO_DELIVERY_MENU);
  UserCommandMessage message(GUI_UPDATE_AUTO_DELIVERY);
  int line = 0;
  for (const auto& [portalUrl, entries] : menu_) {
    message.setValue(std::to_string(line++), portalUrl);
    for (auto& [id, entry] : *entries) {
      message.setValue(std::to_string(line++), entry.label);
      entry.statusLine = line;
      message.setValue(std::to_string(line++), entry.status);
      message.setValue(std::to_string(line++), entry.folderLine);
    }
  }
  return message;
}

UserCommandMessage AutoDeliveryGuiAdapter::statusLineMessage(const MenuEntry& entry) {
  UserCommandMessage message(GUI_UPDATE_AUTO_DELIVERY_PROGRESS);
  // The number is valid because handleConfigured inserts an entry and runs buildMenuMessage under
  // one lock; the default of 0, which is the first portal's line, is not seen here.
  message.setValue(std::to_string(entry.statusLine), entry.status);
  return message;
}

void AutoDeliveryGuiAdapter::publish(const UserCommandMessage& message) {
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}
