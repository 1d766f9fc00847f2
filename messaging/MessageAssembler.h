#pragma once
// messaging::message_assembler: gathers the received parts of messages, by message id, until a
// message is whole, and hands it to the listener once. One per subscription of a split channel.
//
// add_part(part, listener):
// - A part joins the pending set of its message id. A second part of the same number (compared as
//   unsigned) in a pending set is dropped. When the set holds as many parts as the arriving part's
//   "totalparts" says, the listener gets the whole message: the header fields of that last part and
//   the contents of the held parts joined in ascending part number. The numbers need not run from 1.
// - A message that was never cut (a part 1 of 1) is whole at once; sent again, it is delivered again.
//   A part that arrives after its message was delivered starts a new set.
// - The listener runs while the assembler's busy flag is held, so the next part waits for it; the set
//   is gone before it runs, whatever the listener then throws (that leaves add_part).
//
// Bounds, each drop with a warning on the logger "message_assembler" (the content is never logged):
// - a part whose "totalparts" is outside 1 to 10000 is dropped;
// - at most 64 message ids pending: a part of a 65th drops the oldest set;
// - the held parts of all assemblers sharing one budget (the process-wide 16 MiB unless the settings
//   give another) stay within it: the oldest other sets of this assembler go first; when that is not
//   enough, the set of the arriving part goes with it;
// - a set pending for more than 5 minutes is dropped when the next part arrives (any message id);
// - a set that holds 10000 parts without being whole can never complete and is dropped.
// A part counts with its texts and a fixed overhead for its record (held_size).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "messaging/AssemblyBudget.h"
#include "messaging/Channel.h"
#include "messaging/MultipartMessage.h"
#include "messaging/SpinFlag.h"

namespace logger {
class logger;
}

namespace messaging {

struct assembly_settings {
  // The clock that ages pending sets; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The budget of held bytes; the process-wide one when empty.
  std::shared_ptr<assembly_budget> budget;
};

class message_assembler {
 public:
  static constexpr std::uint32_t MAX_TOTAL_PARTS = 10000;
  static constexpr std::size_t MAX_PENDING_MESSAGES = 64;
  static constexpr std::chrono::minutes MAX_PENDING_AGE{5};

  explicit message_assembler(assembly_settings settings = {});
  ~message_assembler();  // gives the held bytes back to the budget
  message_assembler(const message_assembler&) = delete;
  message_assembler& operator=(const message_assembler&) = delete;

  void add_part(multipart_message part, const message_listener& listener);

  std::size_t pending_count() const;
  std::size_t held_bytes() const;

  // What one held part counts against the budget.
  static std::size_t held_size(const message& part);

 private:
  struct pending_set {
    std::map<std::uint32_t, multipart_message> parts;
    std::chrono::steady_clock::time_point started;
    std::uint64_t order = 0;  // arrival order of the sets, oldest first
    std::size_t bytes = 0;
  };
  using pending_map = std::unordered_map<std::string, pending_set>;

  void drop_expired(std::chrono::steady_clock::time_point now);
  // The oldest set other than `except`; end() when there is none.
  pending_map::iterator oldest_except(pending_map::iterator except);
  void drop(pending_map::iterator set, const char* why);
  void forget(pending_map::iterator set);

  mutable spin_flag busy_;
  pending_map pending_;
  std::size_t heldBytes_ = 0;
  std::uint64_t nextOrder_ = 0;
  const std::function<std::chrono::steady_clock::time_point()> clock_;
  const std::shared_ptr<assembly_budget> budget_;
  const std::shared_ptr<logger::logger> log_;
};

}  // namespace messaging
