#pragma once
// BaseInjectionDetector: the common part of the two checks that keep the web page from naming files
// or folders the user never chose in the desktop application (FileInjectionDetector for an upload's
// files, FolderInjectionDetector for a download's destination folder). A detector answers with the
// paths it does not accept; see InjectionCheck for the answer to a whole request.
//
// The ring: the recorded selections of the pages, one entry per originator (the page's id), oldest
// first, at most `capacity` entries. A later selection for an originator merges into its entry, which
// keeps its place; appending to a full ring drops the oldest entry; with capacity 0 nothing is
// recorded. Entries are never removed otherwise: an entry whose set became empty keeps its place.
// Paths are kept and compared exactly as given (no normalisation, case-sensitive). The ring lives in
// memory only and starts empty with every detector.
//
// The subscription: start subscribes the detector's handleMessage, on the IEventNotifier registered in
// the ServiceContainer, to the user command of its kind; stop removes it, and once stop returns no
// delivery runs or reaches the detector. A detector destroyed while subscribed unsubscribes itself when
// its notifier is still the registered one (only then is it certain to be alive): the owner stops the
// detectors before the notifier goes.
//
// Locks: one mutex guards the ring; it is held only to walk or change the ring, never while paths are
// compared or a handler runs, so getSelection hands out a copy. Another guards the subscription.

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "modules/base/IEventNotifier.h"
#include "portal/InjectionCheck.h"

class MessageParser;

class BaseInjectionDetector {
 public:
  using PathSet = std::set<std::string>;
  using PathList = std::vector<std::string>;

  // The longest path text, in bytes, that the transfer reads whole: its path buffer holds 1023 bytes
  // and its normal form may add one (the separator of "C:x"); a longer one it silently cuts, to
  // another path than the one checked.
  static constexpr std::size_t kLongestTransferPath = 1022;

  BaseInjectionDetector(std::uint32_t capacity, const std::string& loggerName);
  virtual ~BaseInjectionDetector();
  BaseInjectionDetector(const BaseInjectionDetector&) = delete;
  BaseInjectionDetector& operator=(const BaseInjectionDetector&) = delete;

  // Subscribes and prepares the detector; fails with std::out_of_range "invalid map<K, T> key" when
  // no IEventNotifier is registered. A detector already started stays as it is.
  virtual void start() = 0;
  // Removes the subscription; a detector that is not subscribed stays as it is.
  virtual void stop();
  // The requested paths that the detector does not accept, ascending, once each.
  virtual PathList findInjectedFiles(const std::string& originator, const PathSet& paths) = 0;
  // The check of a whole transfer request of the page (its content and originator).
  virtual InjectionCheck findInjectedEntries(const MessagingService::SessionMessage& request) = 0;
  // The user command of the detector's kind, delivered by the notifier.
  virtual void handleMessage(UserCommandMessage& message) = 0;

  // A copy of the paths of the originator's entry; empty when it has none.
  PathSet getSelection(const std::string& originator) const;
  // The requested paths that are not in the recorded set, ascending; all of them when it is empty.
  static PathList findUnselected(const PathSet& recorded, const PathSet& requested);

 protected:
  // Subscribes handleMessage to `type` unless subscribed already; false when it was.
  bool subscribe(UserCommandType type);
  bool isSubscribed() const;
  // stop for the destructors of the concrete detectors, before their own members go: only a notifier
  // that is still the registered one is told.
  void stopIfNotifierAlive();

  // Inserts `paths` into the originator's entry, or appends a new entry holding them (an empty one
  // too) when the originator has none.
  void mergeSelection(const std::string& originator, const PathList& paths);
  // Erases `paths` from the originator's entry; nothing changes when it has none.
  void eraseSelection(const std::string& originator, const PathSet& paths);

  // The text of the request member `key` that names its paths into `text`; the refusal when the
  // content is not a JSON object or the member is missing, not a text or empty.
  static InjectionCheck::Refusal readPathsMember(const MessageParser& parser, const char* key, std::string& text);

  const LoggerPtr& log() const { return log_; }

 private:
  struct Entry {
    std::string originator;
    PathSet paths;
  };

  // The first entry of `originator`, oldest first; null when there is none. Under ringLock_.
  Entry* findEntry(const std::string& originator);
  const Entry* findEntry(const std::string& originator) const;
  void unsubscribe(bool onlyWhenRegistered);

  const std::uint32_t capacity_;
  mutable std::mutex ringLock_;  // guards ring_
  std::deque<Entry> ring_;       // oldest first

  mutable std::mutex subscriptionLock_;  // guards notifier_ and subscription_
  IEventNotifier* notifier_ = nullptr;   // the notifier of the subscription; null when not subscribed
  SubscriptionId subscription_;

  LoggerPtr log_;
};
