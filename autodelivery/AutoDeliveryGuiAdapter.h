#pragma once
// AutoDeliveryGuiAdapter: the watched-folder menu of the desktop user interface. It follows the
// watched-folder user commands and tells the user interface what to show:
//
//   37 "Auto Delivery configured"           a fresh entry (waiting), then the whole menu (40)
//   38 "Auto Delivery not configured"       the entry removed and the whole menu (40, or 41 when it is
//                                           empty); during a transfer of it (between its first
//                                           progress and its post-transfer event) only marked, and
//                                           removed at the post-transfer event
//   34 "Auto Delivery progress event"       the entry's status line becomes the progress line, sent
//                                           alone (39: one key, the line's number)
//   36 "Auto Delivery post transfer event"  the status line back to waiting (39), or, for a marked
//                                           entry, its removal and the whole menu
//
// Menu (40): keys "0", "1", ... without gaps; per portal (byte-wise order of portalUrl) its portalUrl,
// then per subscription (byte-wise order of autoDeliveryId) three lines: four blanks + "Auto upload"
// (transferDirection exactly "UPLOAD") or "Auto download"; the status (four blanks + "Waiting for
// folder changes" or "Waiting for portal updates", or the progress line); four blanks + the folder.
// Each build stores the number of every status line, so that 39 names it. 41 "Gui hide Auto Delivery
// menu" has an empty payload: no subscription is left.
//
// Progress line: four blanks, ByteFormatter::formatBytes(bytesTransferred, 1) right-aligned in 9
// columns, "/", formatBytes(totalBytes, 1) right-aligned in 9, two blanks, percentComplete as received,
// " %". A count that is not a decimal number reads as 0; longer texts are not cut.
//
// Progress and post-transfer commands for a portal or subscription not in the menu log an error
// ("Cannot handle progress event because portal \"p\" was not found in list of menu items", "... Auto
// Delivery ID \"id\" ...", "Cannot handle post-transfer event because ...") and publish nothing; a
// not-configured command for one changes nothing. A payload that cannot be read (PLUserSubscription
// refuses its "transferFrequency") is an error line.
//
// Threads: the handlers run on the notifier's delivery thread; one lock guards the menu, line numbers
// included, and no message is published while it is held. The notifier is the IEventNotifier of the
// ServiceContainer at each use. Logs as "AutoDeliveryGuiAdapter".

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"

class PLUserSubscription;

class AutoDeliveryGuiAdapter {
 public:
  struct MenuEntry {
    bool configured = true;
    bool inProgress = false;
    int statusLine = 0;
    std::string label;
    std::string status;
    std::string folderLine;
  };
  // autoDeliveryId to entry, and portalUrl to those.
  using PortalEntries = std::map<std::string, MenuEntry>;
  using Menu = std::map<std::string, std::shared_ptr<PortalEntries>>;

  AutoDeliveryGuiAdapter();
  // Unsubscribes when still subscribed.
  virtual ~AutoDeliveryGuiAdapter();
  AutoDeliveryGuiAdapter(const AutoDeliveryGuiAdapter&) = delete;
  AutoDeliveryGuiAdapter& operator=(const AutoDeliveryGuiAdapter&) = delete;

  // Subscribes the four handlers; a second call does nothing.
  virtual void subscribe();
  virtual void unsubscribe();

  void handleProgress(const UserCommandMessage& message);
  void handlePostTransfer(const UserCommandMessage& message);
  void handleConfigured(const UserCommandMessage& message);
  void handleNotConfigured(const UserCommandMessage& message);

  // The progress line of a type-34 payload.
  static std::string progressLine(const UserCommandMessage& message);

 private:
  // The entry of the subscription, or none after the error line of `what` ("progress", "post-transfer").
  MenuEntry* findEntry(const PLUserSubscription& subscription, const char* what);
  // Erases the entry, and its portal when that is left empty.
  void erase(const PLUserSubscription& subscription);
  // The menu (40), or 41 when it is empty; numbers the status lines. Under the lock.
  UserCommandMessage buildMenuMessage();
  static UserCommandMessage statusLineMessage(const MenuEntry& entry);
  void publish(const UserCommandMessage& message);
  // The handler's work on the subscription of the payload; a payload that cannot be read is an error
  // line.
  template <typename Work>
  void withSubscription(const UserCommandMessage& message, Work work);

  Menu menu_;
  std::mutex menuMutex_;
  SubscriptionId progressId_;
  SubscriptionId postTransferId_;
  SubscriptionId configuredId_;
  SubscriptionId notConfiguredId_;
  bool subscribed_ = false;
  LoggerPtr log_;
};
