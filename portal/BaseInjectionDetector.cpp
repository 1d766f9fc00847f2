/*
 * Keeps the recorded selections and the notifier subscription that the concrete detectors share.
 * They call subscribe to have user commands reach handleMessage, record or erase paths with
 * mergeSelection and eraseSelection, and answer a request by comparing a copy from getSelection
 * through findUnselected. The ring and the subscription each have their own mutex, and no method
 * here takes both.
 */
#include "portal/BaseInjectionDetector.h"

#include <algorithm>
#include <iterator>

#include "config/JsonValueHelper.h"
#include "engine/platform/path_normalize.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageParser.h"

// 1022 bytes of path, one for the separator the normal form may add and one for the terminating
// null make 1024; a change of the buffer size stops the build here.
static_assert(BaseInjectionDetector::kLongestTransferPath + 2 == PATH_BUFFER_SIZE, "the transfer's path buffer");

BaseInjectionDetector::BaseInjectionDetector(std::uint32_t capacity, const std::string& loggerName)
    : capacity_(capacity), log_(logger::get_logger(loggerName)) {}

BaseInjectionDetector::~BaseInjectionDetector() = default;

bool BaseInjectionDetector::subscribe(UserCommandType type) {
  std::lock_guard<std::mutex> lock(subscriptionLock_);
  if (notifier_) return false;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  subscription_ = notifier->subscribe(type, [this](UserCommandMessage& message) { handleMessage(message); });
  // Set last: if resolve or subscribe throws, the detector still counts as not subscribed and can
  // be started again.
  notifier_ = notifier;
  return true;
}

bool BaseInjectionDetector::isSubscribed() const {
  std::lock_guard<std::mutex> lock(subscriptionLock_);
  return notifier_ != nullptr;
}

void BaseInjectionDetector::stop() { unsubscribe(false); }

void BaseInjectionDetector::stopIfNotifierAlive() { unsubscribe(true); }

// With the flag set, the stored pointer is only compared with the registered notifier, and is
// dereferenced only when they match; otherwise it is just dropped.
void BaseInjectionDetector::unsubscribe(bool onlyWhenRegistered) {
  std::lock_guard<std::mutex> lock(subscriptionLock_);
  if (!notifier_) return;
  // isRegistered comes first because resolve throws when nothing is registered, and this path runs
  // from destructors.
  if (!onlyWhenRegistered ||
      (ServiceContainer::isRegistered<IEventNotifier>() && ServiceContainer::resolve<IEventNotifier>() == notifier_))
    notifier_->unsubscribe(subscription_);
  notifier_ = nullptr;
}

BaseInjectionDetector::Entry* BaseInjectionDetector::findEntry(const std::string& originator) {
  auto found = std::find_if(ring_.begin(), ring_.end(), [&](const Entry& e) { return e.originator == originator; });
  return found == ring_.end() ? nullptr : &*found;
}

const BaseInjectionDetector::Entry* BaseInjectionDetector::findEntry(const std::string& originator) const {
  return const_cast<BaseInjectionDetector*>(this)->findEntry(originator);
}

BaseInjectionDetector::PathSet BaseInjectionDetector::getSelection(const std::string& originator) const {
  std::lock_guard<std::mutex> lock(ringLock_);
  const Entry* entry = findEntry(originator);
  // The copy is made while the lock is held, so the caller can compare paths without it.
  return entry ? entry->paths : PathSet();
}

BaseInjectionDetector::PathList BaseInjectionDetector::findUnselected(const PathSet& recorded,
                                                                      const PathSet& requested) {
  // set_difference needs both ranges sorted alike, which std::set provides: recorded {a, b} and
  // requested {b, c} give {c}.
  PathList unselected;
  std::set_difference(requested.begin(), requested.end(), recorded.begin(), recorded.end(),
                      std::back_inserter(unselected));
  return unselected;
}

void BaseInjectionDetector::mergeSelection(const std::string& originator, const PathList& paths) {
  std::lock_guard<std::mutex> lock(ringLock_);
  if (Entry* entry = findEntry(originator)) {
    entry->paths.insert(paths.begin(), paths.end());
    return;
  }
  // Must precede the size test: with capacity 0 an empty ring would satisfy 0 >= 0, and pop_front
  // on an empty deque is undefined.
  if (capacity_ == 0) return;
  if (ring_.size() >= capacity_) ring_.pop_front();
  ring_.push_back(Entry{originator, PathSet(paths.begin(), paths.end())});
}

void BaseInjectionDetector::eraseSelection(const std::string& originator, const PathSet& paths) {
  std::lock_guard<std::mutex> lock(ringLock_);
  Entry* entry = findEntry(originator);
  if (!entry) return;
  for (const std::string& path : paths) entry->paths.erase(path);
}

InjectionCheck::Refusal BaseInjectionDetector::readPathsMember(const MessageParser& parser, const char* key,
                                                               std::string& text) {
  // Cleared first, so a refusal never leaves the text of an earlier call behind.
  text.clear();
  if (!parser.isValid()) return InjectionCheck::Refusal::unparsable;
  const Json::Value root = parser.getRoot();
  const Json::Value* member = JsonValueHelper::findMember(root, key);
  if (member == nullptr || !member->isString() || member->asString().empty()) return InjectionCheck::Refusal::noPaths;
  text = member->asString();
  return InjectionCheck::Refusal::none;
}
