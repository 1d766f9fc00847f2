#pragma once
// What the test transfer server saw and did, in order: every line and element received and sent on
// every connection, and events (handshakes, logons, faults, the end of a connection). Tests read it
// to check what the engine sent; the server records its own observations of protocol faults of the
// peer as entries of kind `fault`.
//
// Thread-safe; waitFor() wakes on every new entry. A connection's kind (control, data, probe) is
// known only some lines into it; classify() sets it on the entries recorded so far and on all later
// ones, so a query by channel sees the whole connection, its logon included.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class Channel { unknown, control, data, probe };
enum class Direction { received, sent };
enum class EntryKind { line, element, event, fault };

struct TranscriptEntry {
  std::size_t connection = 0;  // in accept order, from 0
  Channel channel = Channel::unknown;
  Direction direction = Direction::received;
  EntryKind kind = EntryKind::line;
  std::string text;    // a line without its line feed, or the event or fault text
  int elementType = -1;  // elements only
  int stream = -1;
  std::string payload;  // elements only, as on the wire (a text payload keeps its NUL); "data"
                        // elements keep theirs only with TransferServerOptions::keepDataPayloads
  std::size_t length = 0;  // elements only: the payload's length on the wire
};

class Transcript {
 public:
  using Observer = std::function<void(const TranscriptEntry&)>;

  void add(TranscriptEntry entry);
  // Called with every entry added afterwards, in order, on the adding thread and outside the lock
  // (its channel is the one known at that moment): the server program's journal.
  void observe(Observer observer);
  void classify(std::size_t connection, Channel channel);

  std::vector<TranscriptEntry> entries() const;
  // Lines of one channel and direction, in order.
  std::vector<std::string> lines(Channel channel, Direction direction = Direction::received) const;
  // Texts of the entries of kind `fault`.
  std::vector<std::string> faults() const;
  bool hasEvent(const std::string& text) const;
  // Waits until the condition holds for the entries (true) or the time runs out (false).
  bool waitFor(const std::function<bool(const std::vector<TranscriptEntry>&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool waitForEvent(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TranscriptEntry> entries_;
  std::vector<Channel> kinds_;  // per connection
  std::mutex observerMutex_;    // held while the observer runs, so entries reach it in order
  Observer observer_;
};
