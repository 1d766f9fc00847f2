#pragma once
// ts::ptl::BroadcastSignalPool: a table of broadcast signals under small numbers. The objects of one
// watched folder share one pool and reach each other only through its numbers.
//
// - connect(number, handler) creates the number's signal on first use; several handlers of one type
//   may share a number.
// - broadcast(number, args...) goes to the number's signal, with its rules (BroadcastSignal.h); a
//   number without a signal takes it without a report.
// - remove(number) takes the signal out of the table and closes it: it returns after the calls already
//   queued have run; later broadcasts on the number go nowhere and a later connect makes a new signal.
//   clear() does the same for every number, in ascending order.
// - The table lock is held only to find, enter or take out a signal, never while a signal delivers or
//   is waited for: a handler may use the pool while another thread removes its signal. remove() or
//   clear() of a signal from inside one of its own calls throws std::system_error (resource deadlock
//   would occur) and changes nothing.
// - A signal that left the table stays usable by whoever still holds a share of it, closed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "autodelivery/BroadcastSignal.h"

namespace ts {
namespace ptl {

class BroadcastSignalPool {
 public:
  BroadcastSignalPool() = default;
  BroadcastSignalPool(const BroadcastSignalPool&) = delete;
  BroadcastSignalPool& operator=(const BroadcastSignalPool&) = delete;
  // Releases every signal; one whose last owner this was is closed and waited for.
  virtual ~BroadcastSignalPool() = default;

  template <typename... Args, typename F>
  void connect(std::uint32_t number, F&& handler) {
    std::lock_guard<std::mutex> lock(tableLock_);
    auto& signal = table_[number];
    if (!signal) signal = std::make_shared<BroadcastSignal>();
    signal->connect<Args...>(std::forward<F>(handler));
  }

  template <typename... Args>
  void broadcast(std::uint32_t number, Args&&... args) {
    if (const auto signal = find(number)) signal->broadcast(std::forward<Args>(args)...);
  }

  virtual void remove(std::uint32_t number);
  virtual void clear();

 private:
  std::shared_ptr<BroadcastSignal> find(std::uint32_t number);

  std::map<std::uint32_t, std::shared_ptr<BroadcastSignal>> table_;
  std::mutex tableLock_;
};

}  // namespace ptl
}  // namespace ts
