#pragma once
// messaging::assembly_budget: the bytes that message assemblers may hold in pending parts, shared by
// all assemblers that use it. The process-wide budget (16 MiB) bounds what the web page, or anybody
// who can write to a channel, can make the process keep of messages that never complete. Thread-safe
// and lock-free.

#include <atomic>
#include <cstddef>
#include <memory>

namespace messaging {

class assembly_budget {
 public:
  static constexpr std::size_t DEFAULT_LIMIT = 16u * 1024u * 1024u;

  explicit assembly_budget(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}
  assembly_budget(const assembly_budget&) = delete;
  assembly_budget& operator=(const assembly_budget&) = delete;

  // The budget of every assembler made without one of its own.
  static std::shared_ptr<assembly_budget> process_wide();

  // Takes `bytes` when they fit beside what is held; false (and nothing taken) when they do not.
  bool try_take(std::size_t bytes) noexcept;
  // Gives back bytes taken before.
  void give_back(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_acq_rel); }

  std::size_t held() const noexcept { return held_.load(std::memory_order_acquire); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace messaging
