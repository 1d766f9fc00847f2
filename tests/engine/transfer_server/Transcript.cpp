/*
 * Keeps one growing list of entries that tests query or wait on. add() stamps an entry with the
 * channel classify() last set for its connection, stores it, wakes the waiters and then calls the
 * observer. mutex_ guards the list and the channel table, observerMutex_ the observer; where both
 * are needed, observerMutex_ is taken first.
 */
#include "tests/engine/transfer_server/Transcript.h"

#include <algorithm>

void Transcript::add(TranscriptEntry entry) {
  // Held until the observer returns, so an observer that calls add() or observe() on this
  // transcript would deadlock; entries() is allowed, as mutex_ is free by then.
  std::lock_guard<std::mutex> observing(observerMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry.connection < kinds_.size()) entry.channel = kinds_[entry.connection];
    entries_.push_back(entry);
  }
  changed_.notify_all();
  if (observer_) observer_(entry);
}

void Transcript::observe(Observer observer) {
  std::lock_guard<std::mutex> observing(observerMutex_);
  observer_ = std::move(observer);
}

void Transcript::classify(std::size_t connection, Channel channel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // classify(3, data) on an empty table makes four slots; 0 to 2 hold unknown, which add() then
    // stamps on their entries.
    if (kinds_.size() <= connection) kinds_.resize(connection + 1, Channel::unknown);
    kinds_[connection] = channel;
    for (TranscriptEntry& entry : entries_)
      if (entry.connection == connection) entry.channel = channel;
  }
  changed_.notify_all();
}

std::vector<TranscriptEntry> Transcript::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<std::string> Transcript::lines(Channel channel, Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const TranscriptEntry& entry : entries_)
    if (entry.kind == EntryKind::line && entry.channel == channel && entry.direction == direction)
      result.push_back(entry.text);
  return result;
}

std::vector<std::string> Transcript::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const TranscriptEntry& entry : entries_)
    if (entry.kind == EntryKind::fault) result.push_back(entry.text);
  return result;
}

bool Transcript::hasEvent(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const TranscriptEntry& entry) {
    return entry.kind == EntryKind::event && entry.text == text;
  });
}

bool Transcript::waitFor(const std::function<bool(const std::vector<TranscriptEntry>&)>& condition,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs with mutex_ held, so calling entries() or hasEvent() from it would
  // deadlock. It is tested before the first wait, so entries already recorded count.
  return changed_.wait_for(lock, timeout, [&] { return condition(entries_); });
}

bool Transcript::waitForEvent(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<TranscriptEntry>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const TranscriptEntry& entry) {
          return entry.kind == EntryKind::event && entry.text == text;
        });
      },
      timeout);
}
