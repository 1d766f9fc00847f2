/*
 * Exercises a bounded pool that hands out shared_ptr objects and takes their storage back when the
 * last pointer goes. The tests follow one spot through its life: acquire blocks at the bound, a
 * release wakes the waiter, and the freed storage serves a later object. Item counts its live
 * instances in two globals shared by the tests, so bounds can be checked independently of the
 * pool's own counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/SharedObjectPool.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using ts::ptl::shared_object_pool;

namespace {

std::atomic<int> alive{0};
std::atomic<int> mostAlive{0};

struct Item {
  explicit Item(int v, bool fail = false) : value(v) {
    // Throws before counting: no destructor runs for an object whose constructor failed, so a
    // count made earlier would never be taken back.
    if (fail) throw std::runtime_error("cannot build");
    const int now = ++alive;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once now
    // is stored or another thread has recorded at least as much.
    for (int seen = mostAlive.load(); now > seen && !mostAlive.compare_exchange_weak(seen, now);) {
    }
  }
  ~Item() { --alive; }
  int value;
  std::string text = "some heap text that outgrows the small-string buffer";
};

}  // namespace

TEST(SharedObjectPool, BlocksAtItsBoundAndLogsUntilAnObjectComesBack) {
  LineCapture capture;
  logger::get_logger("shared_object_pool")->set_level(logger::debug);
  shared_object_pool<Item> pool(2);
  auto a = pool.acquire(1);
  auto b = pool.acquire(2);
  Item* const storageOfA = a.get();
  auto third = std::async(std::launch::async, [&] { return pool.acquire(3); });
  // Waiting for the log line proves that the third acquire has reached the full pool; only then
  // does the timeout below mean that it is blocked.
  ASSERT_TRUE(pollUntil([&] {
    return capture.hasLineEndingWith(
        "[shared_object_pool-DEBUG] object pool is full, waiting for an open spot. Objects in flight: 2, max pool size: 2");
  }));
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  a.reset();
  auto c = third.get();
  EXPECT_EQ(c.get(), storageOfA);
  EXPECT_EQ(c->value, 3);
  EXPECT_EQ(pool.objects_out(), 2u);
  EXPECT_EQ(alive.load(), 2);
}

TEST(SharedObjectPool, ReleasedStorageIsReusedFirstInFirstOut) {
  shared_object_pool<Item> pool(3);
  std::vector<std::shared_ptr<Item>> items;
  for (int i = 0; i < 3; ++i) items.push_back(pool.acquire(i));
  std::vector<Item*> released;
  // Releasing 1, 2, 0 differs from the order of acquisition, so the first reuse must return the
  // storage of item 1, neither that of item 0 nor the one freed last.
  for (int i : {1, 2, 0}) {
    released.push_back(items[i].get());
    items[i].reset();
  }
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(pool.free_blocks(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto again = pool.acquire(10 + i);
    EXPECT_EQ(again.get(), released[i]);
    released.push_back(again.get());  // released again at once, so it goes to the back
  }
  EXPECT_EQ(pool.free_blocks(), 3u);
  EXPECT_EQ(pool.objects_out(), 0u);
}

TEST(SharedObjectPool, FailedConstructionGivesTheSpotAndStorageBack) {
  shared_object_pool<Item> pool(1);
  // The temporary pointer dies with this statement and frees the only spot. The address is kept
  // for comparison and must not be dereferenced.
  Item* first = pool.acquire(1).get();
  EXPECT_THROW(pool.acquire(2, true), std::runtime_error);
  EXPECT_EQ(pool.objects_out(), 0u);
  EXPECT_EQ(pool.acquire(3).get(), first);
}

TEST(SharedObjectPool, NeverMoreThanTheBoundUnderContention) {
  mostAlive = 0;
  shared_object_pool<Item> pool(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto item = pool.acquire(t);
        EXPECT_LE(pool.objects_out(), 4u);
        if (i % 7 == 0) std::this_thread::yield();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(mostAlive.load(), 4);
  EXPECT_EQ(pool.objects_out(), 0u);
  EXPECT_LE(pool.free_blocks(), 4u);
}

TEST(SharedObjectPool, CancelWakesWaitersWithTheCancelledError) {
  shared_object_pool<Item> pool(1);
  auto held = pool.acquire(1);
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire(2); });
  // The waiter may reach acquire before or after this call. The only spot is held, so both orders
  // must end in the cancelled error.
  pool.cancel();
  try {
    waiter.get();
    ADD_FAILURE() << "no error";
  } catch (const shared_object_pool<Item>::cancelled_exception& e) {
    EXPECT_STREQ(e.what(), "The shared object pool has been cancelled");
  }
  held.reset();  // objects out still come back
  EXPECT_THROW(pool.acquire(3), shared_object_pool<Item>::cancelled_exception);
}
