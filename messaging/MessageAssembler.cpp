/*
 * Collects message parts in pending sets keyed by message id and delivers a message once its set
 * is complete. add_part drives everything under the busy flag: it expires old sets, finds or opens
 * the set, reserves budget, stores the part, then joins and delivers. The private helpers take no
 * lock and rely on add_part holding it. The bytes taken from the shared budget, the sum of the
 * sets' bytes and heldBytes_ must stay equal.
 */
#include "messaging/MessageAssembler.h"

#include <mutex>
#include <utility>

#include "logging/LogText.h"
#include "logging/Logger.h"

namespace messaging {

namespace {

// Map node, key and bookkeeping of one held part, beyond its texts.
constexpr std::size_t kPartOverhead = sizeof(multipart_message) + 64;

// A message id as a log line shows it: the peer (the page or the remote channel) chooses it, so its
// length is bounded and its control characters are escaped, keeping it inside its line.
std::string shown_id(const std::string& id) {
  constexpr std::size_t kShown = 64;
  // Cut before escaping: a 70-character id shows its first 64 characters and "...", and escapes
  // may lengthen that.
  return logger::escaped(id.size() <= kShown ? id : id.substr(0, kShown)) + (id.size() <= kShown ? "" : "...");
}

}  // namespace

message_assembler::message_assembler(assembly_settings settings)
    : clock_(settings.clock ? std::move(settings.clock) : [] { return std::chrono::steady_clock::now(); }),
      budget_(settings.budget ? std::move(settings.budget) : assembly_budget::process_wide()),
      log_(logger::get_logger("message_assembler")) {}

// Sets still pending are discarded without delivery, but their bytes must go back because other
// assemblers may share the budget.
message_assembler::~message_assembler() { budget_->give_back(heldBytes_); }

std::size_t message_assembler::held_size(const message& part) {
  return kPartOverhead + part.content.size() + part.originator.size() + part.messageid.size() + part.type.size() +
         part.context.size();
}

std::size_t message_assembler::pending_count() const {
  std::lock_guard<spin_flag> lock(busy_);
  return pending_.size();
}

std::size_t message_assembler::held_bytes() const {
  std::lock_guard<spin_flag> lock(busy_);
  return heldBytes_;
}

// The byte count is read before the erase, which destroys the set.
void message_assembler::forget(pending_map::iterator set) {
  budget_->give_back(set->second.bytes);
  heldBytes_ -= set->second.bytes;
  pending_.erase(set);
}

void message_assembler::drop(pending_map::iterator set, const char* why) {
  if (log_->is_enabled(logger::warning))
    log_->warning("dropping incomplete message ", shown_id(set->first), " (", set->second.parts.size(),
                  " parts held): ", why);
  forget(set);
}

void message_assembler::drop_expired(std::chrono::steady_clock::time_point now) {
  for (auto set = pending_.begin(); set != pending_.end();) {
    // Taken before a drop, since erasing invalidates the iterator to the erased set only.
    auto next = std::next(set);
    if (now - set->second.started > MAX_PENDING_AGE) drop(set, "pending for more than 5 minutes");
    set = next;
  }
}

// Age goes by arrival order, not by the clock, so sets started at the same instant still have a
// definite oldest. Passing end() excludes none.
message_assembler::pending_map::iterator message_assembler::oldest_except(pending_map::iterator except) {
  auto oldest = pending_.end();
  for (auto set = pending_.begin(); set != pending_.end(); ++set)
    if (set != except && (oldest == pending_.end() || set->second.order < oldest->second.order)) oldest = set;
  return oldest;
}

void message_assembler::add_part(multipart_message part, const message_listener& listener) {
  std::lock_guard<spin_flag> lock(busy_);
  const auto now = clock_();
  drop_expired(now);

  // A negative count turns into a huge unsigned one, -1 into 4294967295, so the upper bound
  // rejects it too.
  const auto total = static_cast<std::uint32_t>(part.totalparts);
  if (total == 0 || total > MAX_TOTAL_PARTS) {
    if (log_->is_enabled(logger::warning))
      log_->warning("dropping a part of message ", shown_id(part.messageid), ": totalparts ", part.totalparts,
                    " is outside 1 to ", MAX_TOTAL_PARTS);
    return;
  }

  auto set = pending_.find(part.messageid);
  if (set == pending_.end()) {
    // Makes room before inserting, so the map never exceeds 64 sets; even a message of one part
    // needs a slot for a moment.
    if (pending_.size() >= MAX_PENDING_MESSAGES)
      drop(oldest_except(pending_.end()), "more than 64 messages pending");
    pending_set fresh;
    fresh.started = now;
    fresh.order = nextOrder_++;
    set = pending_.emplace(part.messageid, std::move(fresh)).first;
  }

  auto& held = set->second.parts;
  const auto number = static_cast<std::uint32_t>(part.currentpart);
  if (held.count(number) != 0) return;  // a second copy of a held part

  const std::size_t size = held_size(part);
  // Such a part could not fit even with all else evicted, so it is refused before the loop below
  // sacrifices other sets.
  if (size > budget_->limit()) {
    drop(set, "a part is larger than the limit of held parts");
    return;
  }
  // Each pass drops one other set, so the loop ends; `set` stays valid throughout.
  while (!budget_->try_take(size)) {
    const auto victim = oldest_except(set);
    if (victim == pending_.end()) {
      drop(set, "the held parts of all messages reached their limit");
      return;
    }
    drop(victim, "the held parts of all messages reached their limit");
  }
  set->second.bytes += size;
  heldBytes_ += size;
  const auto added = held.emplace(number, std::move(part)).first;

  // Compared with the arriving part's total: a set of 5 parts whose latest says 3 stays pending,
  // and a seventh saying 7 completes it.
  if (held.size() == total) {
    message whole = added->second.with_content(std::string());
    std::size_t length = 0;
    for (const auto& entry : held) length += entry.second.content.size();
    whole.content.reserve(length);
    for (const auto& entry : held) whole.content += entry.second.content;
    // `added` and `held` are dead from here on, so `whole` must be finished before this call.
    forget(set);
    listener(whole);
  } else if (held.size() >= MAX_TOTAL_PARTS) {
    // Totals above 10000 are refused, so a further part would take the count past every accepted
    // total.
    drop(set, "10000 parts held without completing it");
  }
}

}  // namespace messaging
