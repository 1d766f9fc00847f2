// The queue of one transfer's portal calls: order, the newest progress report in place of a waiting
// one, calls that throw, and its end (queued calls still run; destroyed by one of its own calls).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodelivery/PortalCallQueue.h"
#include "tests/support/Latch.h"

namespace {

struct Calls {
  void add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(name);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

TEST(PortalCallQueue, ProgressWaitingAtTheEndGivesWayToANewerOne) {
  struct Case {
    const char* name;
    const char* posts;  // per character: 'o' an ordinary call, 'p' a progress report, numbered in order
    std::vector<std::string> run;
  };
  const Case cases[] = {
      {"only the newest of waiting reports", "ppp", {"p2"}},
      {"a report never moves past another call", "pop", {"p0", "o1", "p2"}},
      {"ordinary calls all run", "oop", {"o0", "o1", "p2"}},
      {"reports after an ordinary call coalesce", "oppo", {"o0", "p2", "o3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    Latch blocker;
    PortalCallQueue queue;
    // A call under way (a slow portal) while the others are queued.
    queue.post([&] { blocker.wait(); });
    const std::string posts = c.posts;
    for (std::size_t i = 0; i < posts.size(); ++i) {
      const std::string name = posts[i] + std::to_string(i);
      if (posts[i] == 'p')
        queue.postProgress([&calls, name] { calls.add(name); });
      else
        queue.post([&calls, name] { calls.add(name); });
    }
    blocker.open();
    queue.waitUntilIdle();
    EXPECT_EQ(calls.all(), c.run);
    EXPECT_EQ(queue.pending(), 0u);
  }
}

TEST(PortalCallQueue, ACallThatThrowsDoesNotStopTheNext) {
  Calls calls;
  PortalCallQueue queue;
  queue.post([] { throw std::runtime_error("portal gone"); });
  queue.post([] { throw 42; });
  queue.post([&] {
    calls.add("after");
    // A call may queue a further one; it runs after this one.
    queue.post([&] { calls.add("queued by a call"); });
  });
  queue.waitUntilIdle();
  EXPECT_EQ(calls.all(), (std::vector<std::string>{"after", "queued by a call"}));
}

TEST(PortalCallQueue, DestructionRunsWhatIsQueued) {
  Calls calls;
  Latch blocker;
  {
    PortalCallQueue queue;
    queue.post([&] { blocker.wait(); });
    queue.post([&] { calls.add("a"); });
    queue.postProgress([&] { calls.add("b"); });
    blocker.open();
  }
  EXPECT_EQ(calls.all(), (std::vector<std::string>{"a", "b"}));
}

TEST(PortalCallQueue, DestroyedByItsOwnCall) {
  // The last reference to the queue sits in one of its calls, as a handler's does in its calls.
  auto queue = std::make_shared<PortalCallQueue>();
  const std::weak_ptr<PortalCallQueue> watched = queue;
  Latch destroyed;
  PortalCallQueue* raw = queue.get();
  raw->post([owner = std::move(queue), &destroyed]() mutable {
    owner.reset();  // the queue ends on its own thread, which finishes on its own
    destroyed.open();
  });
  destroyed.wait();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
