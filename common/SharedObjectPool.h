#pragma once
// ts::ptl::shared_object_pool<T>: at most `max` objects of T alive at once, their storage recycled.
//
// acquire() builds a T and hands it out as a shared pointer whose deleter destroys the object and gives
// its storage back to the pool; while `max` objects are out, acquire() waits for one to come back.
// Storage comes back first-in, first-out: the block released earliest is used next. Objects are built
// and destroyed outside the pool's mutex, so a T may itself own objects of the same pool.
// The pool must outlive every object it handed out.

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace logger {
class logger;
}

namespace ts {
namespace ptl {

namespace detail {
std::shared_ptr<logger::logger> shared_object_pool_logger();
// Writes the debug line of a full pool, when debug logging is on.
void log_pool_full(const std::shared_ptr<logger::logger>& log, std::uint32_t out, std::uint32_t max);
}  // namespace detail

template <typename T>
class shared_object_pool {
 public:
  class cancelled_exception : public std::exception {
   public:
    cancelled_exception() : message_("The shared object pool has been cancelled") {}
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    std::string message_;
  };

  class deleter {
   public:
    explicit deleter(shared_object_pool* pool) : pool_(pool) {}
    void operator()(T* object) const { pool_->give_back(object); }

   private:
    shared_object_pool* pool_;
  };

  explicit shared_object_pool(std::uint32_t max_pool_size)
      : max_(max_pool_size), log_(detail::shared_object_pool_logger()) {}
  shared_object_pool(const shared_object_pool&) = delete;
  shared_object_pool& operator=(const shared_object_pool&) = delete;

  ~shared_object_pool() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (void* block : free_) std::free(block);
  }

  // A new T built from args. Waits, without a time limit, while the pool is full; throws
  // cancelled_exception once the pool is cancelled and std::bad_alloc when no storage can be had.
  template <typename... Args>
  std::shared_ptr<T> acquire(Args&&... args) {
    void* block = take_block();
    T* object;
    try {
      object = ::new (block) T(std::forward<Args>(args)...);
    } catch (...) {
      return_block(block, true);
      throw;
    }
    return std::shared_ptr<T>(object, deleter(this));
  }

  // Clears the active flag: every waiting and later acquire() throws cancelled_exception. Objects out
  // still come back normally.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = false;
    }
    returned_.notify_all();
  }

  std::uint32_t max_pool_size() const { return max_; }
  std::uint32_t objects_out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  // Storage blocks waiting for reuse.
  std::size_t free_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

 private:
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types need another allocator");

  // Counts one more object out and returns storage for it: the earliest returned block, else a new one.
  void* take_block() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (out_ >= max_) {
      if (!active_) throw cancelled_exception();
      detail::log_pool_full(log_, out_, max_);
      returned_.wait(lock);
    }
    if (!active_) throw cancelled_exception();
    void* block;
    if (!free_.empty()) {
      block = free_.front();
      free_.pop_front();
    } else {
      block = std::malloc(sizeof(T));
      if (!block) throw std::bad_alloc();
    }
    ++out_;
    return block;
  }

  // Takes the storage back; a block whose object was never built goes back to the front.
  void return_block(void* block, bool unused) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (unused)
        free_.push_front(block);
      else
        free_.push_back(block);
      --out_;
    }
    returned_.notify_all();
  }

  void give_back(T* object) {
    object->~T();
    return_block(object, false);
  }

  std::deque<void*> free_;
  mutable std::mutex mutex_;
  const std::uint32_t max_;
  std::uint32_t out_ = 0;
  std::condition_variable returned_;
  bool active_ = true;
  const std::shared_ptr<logger::logger> log_;
};

}  // namespace ptl
}  // namespace ts
