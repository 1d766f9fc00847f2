// The socket event dispatcher: timer order and re-arming, socket callbacks, feigned reads, notify
// events, deregistration inside callbacks and from other threads, abort, destroy, and descriptors
// above 1023.
//
// Timer cases run on a virtual clock: the context's wait polls the sockets without waiting and, when
// nothing is ready, moves the clock on by the time-out it was given, so no test waits out a timer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/sev_context.h"
#include "engine/platform/sev_internal.h"
#include "engine/platform/sock_pair.h"
#include "engine/platform/sys_thread.h"
#include "tests/engine/support/EngineThreads.h"

using engine_test::poll_until;
using engine_test::Registered;
using engine_test::start_thread;

namespace {

// The virtual clock starts at 1000 seconds, in microseconds. elapsed() subtracts it, so the
// expected times in the cases count from 0.
constexpr int64_t kStart = 1000000000;

// The context gets a pointer to this object as its user data, so the clock must live until the
// context is destroyed. The cases install it before registering timers, so that expiries are
// counted on this clock.
struct VirtualClock {
  std::atomic<int64_t> now{kStart};

  static int64_t read(void* user) { return static_cast<VirtualClock*>(user)->now.load(); }
  static int wait(void* user, pollfd* fds, nfds_t count, int64_t timeout_us) {
    auto* clock = static_cast<VirtualClock*>(user);
    // A negative time-out means there is no timer to wait for, so the poll really blocks until a
    // socket is ready. Any other time-out polls without waiting.
    const int ready = poll(fds, count, timeout_us < 0 ? -1 : 0);
    // Time moves when no socket is ready and the time-out is positive: a wait of 10000 puts the
    // clock exactly on a timer due in 10 ms. A ready socket costs no virtual time.
    if (ready == 0 && timeout_us > 0) clock->now += timeout_us;
    return ready;
  }
  void install(sev_context* context) {
    const sev_time_source source{read, wait, this};
    sev_set_time_source(context, &source);
  }
  int64_t elapsed() const { return now.load() - kStart; }
};

// Collects trace lines.
struct TraceLog {
  // The loop's thread may add lines while the test's thread counts them, so both take this lock.
  std::mutex guard;
  std::vector<std::string> lines;
  static void log(void* user, const char* text, sev_context*) {
    auto* self = static_cast<TraceLog*>(user);
    std::lock_guard<std::mutex> g(self->guard);
    self->lines.emplace_back(text);
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> g(guard);
    int n = 0;
    // Counts lines, not occurrences: a line that holds the part twice adds one.
    for (const auto& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Owns both descriptors and closes them at the end of its scope. Copying is deleted, since a copy
// would close the same numbers again.
struct Pair {
  int32_t fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(sock_pair_create(fd), 0); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    for (int32_t f : fd)
      if (f >= 0) close(f);
  }
  // The cases send on fd[0] and read on fd[1]. MSG_NOSIGNAL turns a closed peer into a failed send
  // instead of a SIGPIPE that would end the test program.
  void send_byte() const { ASSERT_EQ(send(fd[0], "x", 1, MSG_NOSIGNAL), 1); }
};

// A fixture with a context of each kind; the test's own thread has slot 0.
class EventDispatcher : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the clock and the trace log still exist
  // while the context is taken down.
  void TearDown() override {
    if (context_ != nullptr) sev_destroy(context_);
  }
  // Keeps the context for TearDown. Call it once per test: a second call would overwrite the
  // pointer and the first context would never be destroyed. Trace level 0 passes no log function.
  sev_context* make(int32_t thread_safe, uint32_t trace_level = 0) {
    context_ = sev_create(thread_safe, trace_level, &trace_, trace_level != 0 ? TraceLog::log : nullptr);
    return context_;
  }

  // Declared first, so the thread's registration is made before the other members and goes after
  // them.
  Registered self_;
  VirtualClock clock_;
  TraceLog trace_;
  sev_context* context_ = nullptr;
};

// What a timer callback records: its name and the virtual time it ran at.
struct Fired {
  std::vector<std::pair<std::string, int64_t>> runs;
  VirtualClock* clock;
  // Counts the runs of all timers that share this record, not those of one timer.
  size_t abort_after;
};

struct NamedTimer {
  Fired* fired;
  std::string name;
  // Filled by the registration and cleared by sev_deregister_timer, which takes its address.
  sev_timer* slot = nullptr;
  int64_t slow_us = 0;  // how long the callback "takes" on the virtual clock
};

void record_timer(void* user, sev_timer*, sev_context* context) {
  auto* t = static_cast<NamedTimer*>(user);
  // The time is noted before slow_us is added, so a run shows when the callback began. A 7 ms
  // callback begun at 10000 records 10000 and leaves the clock at 17000.
  t->fired->runs.emplace_back(t->name, t->fired->clock->elapsed());
  t->fired->clock->now += t->slow_us;
  if (t->fired->runs.size() >= t->fired->abort_after) sevAbort(context);
}

// Compares addresses. A released timer record stays with the context for reuse, so the cases can
// still look at it after its deregistration.
bool in_free_list(const sev_context* context, const sev_timer* timer) {
  for (const sev_timer* t = context->free_timers; t != nullptr; t = t->next)
    if (t == timer) return true;
  return false;
}

}  // namespace

TEST_F(EventDispatcher, TimersOfEqualExpiryFireInRegistrationOrderAfterEarlierOnes) {
  sev_context* context = make(0);
  clock_.install(context);
  // The fourth run aborts the loop, one for each of the timers below.
  Fired fired{{}, &clock_, 4};
  NamedTimer a{&fired, "a"}, b{&fired, "b"}, c{&fired, "c"}, d{&fired, "d"};
  ASSERT_EQ(sev_register_timer_ms(context, 100, 0, record_timer, &a, &a.slot), 1);
  ASSERT_EQ(sev_register_timer_ms(context, 100, 0, record_timer, &b, &b.slot), 1);
  // Registered third but due first. The 50000 is in microseconds, the other delays are in
  // milliseconds, so c runs at 50000 and the rest tie at 100000.
  ASSERT_EQ(sev_register_timer_us(context, 50000, 0, record_timer, &c, &c.slot), 1);
  ASSERT_EQ(sev_register_timer_ms(context, 100, 0, record_timer, &d, &d.slot), 1);
  sev_run(context);
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"c", 50000}, {"a", 100000}, {"b", 100000}, {"d", 100000}};
  EXPECT_EQ(fired.runs, expected);
  EXPECT_EQ(context->pending, nullptr);  // one-shot timers went back to the free list
}

// The first run starts at 10 ms and ends at 17 ms. The next expiry is 10 + 10 = 20 ms, not 27, so
// slow callbacks do not make the timer drift as long as they take less than the period.
TEST_F(EventDispatcher, RepeatingTimerIsReArmedFromItsPreviousExpiry) {
  sev_context* context = make(0);
  clock_.install(context);
  Fired fired{{}, &clock_, 3};
  NamedTimer slow{&fired, "slow", nullptr, 7000};  // each run takes 7 ms
  ASSERT_EQ(sev_register_timer_ms(context, 10, 10, record_timer, &slow, &slow.slot), 1);
  sev_run(context);
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"slow", 10000}, {"slow", 20000}, {"slow", 30000}};
  EXPECT_EQ(fired.runs, expected);
  EXPECT_EQ(sev_deregister_timer(context, &slow.slot), 3000);  // next expiry 40 ms, now 37 ms
  EXPECT_EQ(slow.slot, nullptr);
}

TEST_F(EventDispatcher, TimerDeregisteredInItsOwnCallbackDoesNotFireAgain) {
  sev_context* context = make(0);
  clock_.install(context);
  struct Self {
    sev_timer* slot = nullptr;
    int runs = 0;
    // Starts at -5, which is neither the 0 expected below nor the -1 for an empty slot, so the
    // check proves that the callback stored a result.
    int64_t remaining = -5;
  } self;
  sev_timer* stop = nullptr;
  ASSERT_EQ(sev_register_timer_ms(
                context, 10, 10,
                [](void* user, sev_timer*, sev_context* c) {
                  auto* s = static_cast<Self*>(user);
                  ++s->runs;
                  s->remaining = sev_deregister_timer(c, &s->slot);
                },
                &self, &self.slot),
            1);
  // Stops the loop at 100 ms. A 10 ms timer that survived its deregistration would have run
  // several more times by then.
  ASSERT_EQ(sev_register_timer_ms(
                context, 100, 0, [](void*, sev_timer*, sev_context* c) { sevAbort(c); }, nullptr, &stop),
            1);
  sev_run(context);
  EXPECT_EQ(self.runs, 1);
  // A timer inside its own callback has no time left, so 0 comes back, not the 10 ms of the next
  // period.
  EXPECT_EQ(self.remaining, 0);
  EXPECT_EQ(self.slot, nullptr);
  EXPECT_EQ(clock_.elapsed(), 100000);
}

TEST_F(EventDispatcher, DeregisteringTimersBeforeTheyFire) {
  sev_context* context = make(0);
  clock_.install(context);
  Fired fired{{}, &clock_, 1};
  NamedTimer first{&fired, "first"}, middle{&fired, "middle"}, last{&fired, "last"};
  ASSERT_EQ(sev_register_timer_ms(context, 10, 0, record_timer, &first, &first.slot), 1);
  ASSERT_EQ(sev_register_timer_ms(context, 20, 0, record_timer, &middle, &middle.slot), 1);
  ASSERT_EQ(sev_register_timer_ms(context, 30, 0, record_timer, &last, &last.slot), 1);
  // The records are remembered here because deregistration sets the slots to null.
  sev_timer* const first_record = first.slot;
  sev_timer* const middle_record = middle.slot;

  // The first pending timer is only marked cancelled; one further down is released at once.
  EXPECT_EQ(sev_deregister_timer(context, &first.slot), 10000);
  EXPECT_EQ(context->pending, first_record);
  EXPECT_EQ(first_record->cancelled, 1);
  EXPECT_EQ(sev_deregister_timer(context, &middle.slot), 20000);
  EXPECT_TRUE(in_free_list(context, middle_record));
  // Slots are cleared: a second deregistration finds nothing.
  EXPECT_EQ(sev_deregister_timer(context, &first.slot), -1);
  EXPECT_EQ(sev_deregister_timer(context, &middle.slot), -1);
  // Without a context nothing is removed, so the last timer stays registered and is the one that
  // fires below.
  EXPECT_EQ(sev_deregister_timer(nullptr, &last.slot), -1);

  // The loop drops the cancelled first timer without calling it and moves its record to the free
  // list. The single run left is the last timer's, at 30000.
  sev_run(context);
  const std::vector<std::pair<std::string, int64_t>> expected = {{"last", 30000}};
  EXPECT_EQ(fired.runs, expected);
  EXPECT_TRUE(in_free_list(context, first_record));
}

// The waiting byte makes fd[1] readable, and an empty send buffer makes it writable, so both kinds
// are ready in one pass.
TEST_F(EventDispatcher, ReadableAndWritableSocketGetsReadCallbackFirst) {
  sev_context* context = make(0);
  Pair pair;
  pair.send_byte();
  struct Seen {
    std::vector<std::string> order;
  } seen;
  sev_registration* write = nullptr;
  sev_registration* read = nullptr;
  // Registered write first: the kinds still run read, write, exception.
  ASSERT_EQ(sev_register_socket(
                context, pair.fd[1], SEV_WRITE,
                [](void* user, int32_t, sev_registration*, sev_context* c) {
                  static_cast<Seen*>(user)->order.push_back("write");
                  // The abort sits in the write callback because that one runs last. The byte is
                  // not read, so a further pass would call both again.
                  sevAbort(c);
                },
                &seen, &write),
            1);
  ASSERT_EQ(sev_register_socket(
                context, pair.fd[1], SEV_READ,
                [](void* user, int32_t, sev_registration*, sev_context*) {
                  static_cast<Seen*>(user)->order.push_back("read");
                },
                &seen, &read),
            1);
  sev_run(context);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"read", "write"}));
  sev_deregister_socket(context, &read);
  sev_deregister_socket(context, &write);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(context->lists[SEV_READ], nullptr);
  EXPECT_EQ(context->lists[SEV_WRITE], nullptr);
}

TEST_F(EventDispatcher, RegistrationRefusalsAndReRegistration) {
  sev_context* context = make(0);
  Pair pair;
  auto nothing = [](void*, int32_t, sev_registration*, sev_context*) {};
  sev_registration* r = nullptr;
  // Each refused call has one bad argument: no context, no callback, no slot, no socket, then the
  // kinds 3 and -1. The slot has to stay null through all of them.
  EXPECT_EQ(sev_register_socket(nullptr, pair.fd[1], SEV_READ, nothing, nullptr, &r), 0);
  EXPECT_EQ(sev_register_socket(context, pair.fd[1], SEV_READ, nullptr, nullptr, &r), 0);
  EXPECT_EQ(sev_register_socket(context, pair.fd[1], SEV_READ, nothing, nullptr, nullptr), 0);
  EXPECT_EQ(sev_register_socket(context, -1, SEV_READ, nothing, nullptr, &r), 0);
  EXPECT_EQ(sev_register_socket(context, pair.fd[1], 3, nothing, nullptr, &r), 0);
  EXPECT_EQ(sev_register_socket(context, pair.fd[1], -1, nothing, nullptr, &r), 0);
  EXPECT_EQ(r, nullptr);

  int tag = 0;
  ASSERT_EQ(sev_register_socket(context, pair.fd[1], SEV_READ, nothing, nullptr, &r), 1);
  sev_registration* again = nullptr;
  ASSERT_EQ(sev_register_socket(context, pair.fd[1], SEV_READ, nothing, &tag, &again), 1);
  // One socket has at most one registration of a kind. Registering again updates the existing
  // record, so both slots now point to it and the list does not grow.
  EXPECT_EQ(again, r);  // the same registration, with the new user data
  EXPECT_EQ(r->user, &tag);
  EXPECT_EQ(r->next, nullptr);

  // A registration removed twice goes to the free list once.
  sev_deregister_registration(context, r);
  // r may be passed a second time because its record was kept on the free list and not released to
  // the system.
  sev_deregister_registration(context, r);
  int free_count = 0;
  for (sev_registration* f = context->free_registrations; f != nullptr; f = f->next) free_count += f == r ? 1 : 0;
  EXPECT_EQ(free_count, 1);
  // This variant hands back the registration itself instead of a result code, so a refusal is a
  // null pointer.
  EXPECT_EQ(sev_register_shutdown_socket(context, -1, SEV_READ, nothing, nullptr), nullptr);
}

// Nothing is ever sent, so the feigned read is the one thing that can make the callback run.
TEST_F(EventDispatcher, FeignedReadRunsTheReadCallbackOnce) {
  sev_context* context = make(0);
  Pair pair;  // nothing to read
  std::atomic<int> runs{0};
  sev_registration* read = nullptr;
  sev_registration* write = nullptr;
  ASSERT_EQ(sev_register_socket(
                context, pair.fd[1], SEV_READ,
                [](void* user, int32_t, sev_registration*, sev_context* c) {
                  ++*static_cast<std::atomic<int>*>(user);
                  sevAbort(c);
                },
                &runs, &read),
            1);
  ASSERT_EQ(sev_register_socket(
                context, pair.fd[0], SEV_WRITE, [](void*, int32_t, sev_registration*, sev_context*) {}, nullptr,
                &write),
            1);
  EXPECT_EQ(sev_feign_read(context, read, pair.fd[1]), 1);
  EXPECT_EQ(sev_feign_read(context, read, pair.fd[1]), 1);  // already queued
  EXPECT_EQ(sev_feign_read(context, read, pair.fd[0]), 0);  // not that socket's registration
  EXPECT_EQ(sev_feign_read(context, write, pair.fd[0]), 0);  // not a read registration
  // Head and tail are the same record: the second feign found it queued and did not add it again.
  EXPECT_EQ(context->ready_head, read);
  EXPECT_EQ(context->ready_tail, read);
  // fd[0] is writable from the start, so its registration is removed to leave the feigned read as
  // the sole event of the run.
  sev_deregister_socket(context, &write);
  sev_run(context);
  EXPECT_EQ(runs.load(), 1);
}

// Both sockets are ready before the loop starts, so one pass queues both callbacks. Deregistering
// has to take the second out of the ready queue too, not just out of its list, or its callback
// would still run for a removed registration.
TEST_F(EventDispatcher, CallbackDeregisteringAnotherReadySocketStopsItsCallback) {
  sev_context* context = make(0);
  Pair first, second;
  first.send_byte();
  second.send_byte();
  struct State {
    sev_registration* first = nullptr;
    sev_registration* second = nullptr;
    int first_runs = 0;
    int second_runs = 0;
  } state;
  ASSERT_EQ(sev_register_socket(
                context, first.fd[1], SEV_READ,
                [](void* user, int32_t, sev_registration*, sev_context* c) {
                  auto* s = static_cast<State*>(user);
                  ++s->first_runs;
                  sev_deregister_socket(c, &s->second);  // queued behind this one in the same pass
                  // The callback also removes its own registration, so the loop must not rely on
                  // the current one still being registered when the callback returns.
                  sev_deregister_socket(c, &s->first);
                  sevAbort(c);
                },
                &state, &state.first),
            1);
  ASSERT_EQ(sev_register_socket(
                context, second.fd[1], SEV_READ,
                [](void* user, int32_t, sev_registration*, sev_context*) { ++static_cast<State*>(user)->second_runs; },
                &state, &state.second),
            1);
  sev_run(context);
  EXPECT_EQ(state.first_runs, 1);
  EXPECT_EQ(state.second_runs, 0);
  EXPECT_EQ(state.first, nullptr);
  EXPECT_EQ(state.second, nullptr);
  EXPECT_EQ(context->ready_head, nullptr);
}

// The walk is at a when b, the next registration, is removed. It must go on to c without visiting
// b or losing its place.
TEST_F(EventDispatcher, EnumerationSkipsRegistrationsRemovedDuringTheWalk) {
  sev_context* context = make(0);
  Pair a, b, c;
  auto nothing = [](void*, int32_t, sev_registration*, sev_context*) {};
  sev_registration* regs[3] = {};
  ASSERT_EQ(sev_register_socket(context, a.fd[1], SEV_READ, nothing, nullptr, &regs[0]), 1);
  ASSERT_EQ(sev_register_socket(context, b.fd[1], SEV_READ, nothing, nullptr, &regs[1]), 1);
  ASSERT_EQ(sev_register_socket(context, c.fd[1], SEV_READ, nothing, nullptr, &regs[2]), 1);
  struct Walk {
    sev_registration** regs;
    std::vector<int32_t> seen;
  } walk{regs, {}};
  sev_enum_sockets(
      context, SEV_READ,
      [](void* user, int32_t socket, sev_registration*, sev_context* ctx) {
        auto* w = static_cast<Walk*>(user);
        w->seen.push_back(socket);
        if (w->seen.size() == 1) sev_deregister_socket(ctx, &w->regs[1]);
      },
      &walk);
  EXPECT_EQ(walk.seen, (std::vector<int32_t>{a.fd[1], c.fd[1]}));
  walk.seen.clear();
  sev_enum_sockets(context, SEV_WRITE, [](void* user, int32_t s, sev_registration*, sev_context*) {
    static_cast<Walk*>(user)->seen.push_back(s);
  }, &walk);
  EXPECT_TRUE(walk.seen.empty());
}

TEST_F(EventDispatcher, PostedEventsShareOneWakeByteAndArriveInOrder) {
  // Trace level 3 provides the lines counted at the end, which tell how often the wake socket was
  // written and read.
  sev_context* context = make(0, 3);
  struct Got {
    std::vector<std::vector<int64_t>> events;  // code, value, sequence
    size_t abort_after;
  } got{{}, 3};
  sev_notify* notify = nullptr;
  ASSERT_EQ(sev_register_notify(
                context,
                [](void* user, int32_t code, int64_t value, int32_t sequence, sev_notify*, sev_context* c) {
                  auto* g = static_cast<Got*>(user);
                  g->events.push_back({code, value, sequence});
                  if (g->events.size() == g->abort_after) sevAbort(c);
                },
                &got, &notify),
            1);
  // A post returns the event's sequence number, counted from 0, and the callback receives the same
  // number.
  EXPECT_EQ(sev_post_notify(context, notify, 7, 70), 0);
  // A value above 32 bits shows that the full 64 bits reach the callback.
  EXPECT_EQ(sev_post_notify(context, notify, 8, int64_t{1} << 40), 1);
  EXPECT_EQ(sev_post_notify(context, notify, 9, -1), 2);
  int waiting = -1;
  // FIONREAD gives the unread bytes of the wake socket. Three posts leave one byte, because a post
  // sends only when no wake-up is outstanding; many posts thus cannot fill the socket.
  ASSERT_EQ(ioctl(notify->read_socket, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 1);
  sev_run(context);
  const std::vector<std::vector<int64_t>> expected = {{7, 70, 0}, {8, int64_t{1} << 40, 1}, {9, -1, 2}};
  EXPECT_EQ(got.events, expected);
  EXPECT_EQ(trace_.count("notify event callback read,"), 1);
  EXPECT_EQ(trace_.count("callbackCount=3"), 1);
  EXPECT_EQ(trace_.count("(send on socket)"), 1);
  EXPECT_EQ(trace_.count("(no send)"), 2);

  // A notify that was never registered with this context is refused with -1.
  sev_notify stranger{};
  EXPECT_EQ(sev_post_notify(context, &stranger, 1, 1), -1);
}

// Thirteen posts are delivered as 11 in the first pass and 2 in the second. The limit lets other
// sockets and timers have their turn during a long burst, and the events left over must not need a
// new post to be noticed.
TEST_F(EventDispatcher, ElevenNotifyEventsPerCallLeaveTheRestForTheNextPass) {
  sev_context* context = make(0, 3);
  struct Got {
    int count = 0;
  } got;
  sev_notify* notify = nullptr;
  ASSERT_EQ(sev_register_notify(
                context,
                [](void* user, int32_t, int64_t, int32_t, sev_notify*, sev_context* c) {
                  // The thirteenth event is the last of the second pass, so the abort cuts nothing
                  // off.
                  if (++static_cast<Got*>(user)->count == 13) sevAbort(c);
                },
                &got, &notify),
            1);
  for (int i = 0; i < 13; ++i) sev_post_notify(context, notify, i, i);
  sev_run(context);
  EXPECT_EQ(got.count, 13);
  EXPECT_EQ(trace_.count("callbackCount=11"), 1);
  EXPECT_EQ(trace_.count("callbackCount=2"), 1);
  EXPECT_EQ(trace_.count("notify event callback read,"), 2);
}

// The first event moves the clock by 5 ms, exactly to the timer's expiry. The burst stops after
// event0, the timer runs, and the next pass delivers event1 and event2.
TEST_F(EventDispatcher, DueTimerCutsANotifyBurstShort) {
  sev_context* context = make(0, 3);
  clock_.install(context);
  struct State {
    std::vector<std::string> order;
    VirtualClock* clock;
  } state{{}, &clock_};
  sev_notify* notify = nullptr;
  ASSERT_EQ(sev_register_notify(
                context,
                [](void* user, int32_t code, int64_t, int32_t, sev_notify*, sev_context* c) {
                  auto* s = static_cast<State*>(user);
                  s->order.push_back("event" + std::to_string(code));
                  if (code == 0) s->clock->now += 5000;  // the timer falls due during the burst
                  if (code == 2) sevAbort(c);
                },
                &state, &notify),
            1);
  sev_timer* timer = nullptr;
  ASSERT_EQ(sev_register_timer_ms(
                context, 5, 0,
                [](void* user, sev_timer*, sev_context*) { static_cast<State*>(user)->order.push_back("timer"); },
                &state, &timer),
            1);
  // The wake byte keeps the poll ready, so the clock stands still until the first event's callback
  // moves it.
  for (int i = 0; i < 3; ++i) sev_post_notify(context, notify, i, 0);
  sev_run(context);
  EXPECT_EQ(state.order, (std::vector<std::string>{"event0", "timer", "event1", "event2"}));
  EXPECT_EQ(trace_.count("timerExpired=yes"), 1);
}

// The loop still uses the context after the callback returns, so a destroy from inside must not
// free it. It just asks the loop to end, and a later destroy does the freeing.
TEST_F(EventDispatcher, DestroyFromACallbackOnlyAbortsTheLoop) {
  sev_context* context = make(0);
  Pair pair;
  pair.send_byte();
  sev_registration* r = nullptr;
  ASSERT_EQ(sev_register_socket(
                context, pair.fd[1], SEV_READ, [](void*, int32_t, sev_registration*, sev_context* c) { sev_destroy(c); },
                nullptr, &r),
            1);
  sev_run(context);  // ends: the destroy set abort
  // Still usable: a second run with a due timer, then the fixture's destroy frees it.
  sev_deregister_socket(context, &r);
  sev_timer* timer = nullptr;
  ASSERT_EQ(sev_register_timer_ms(context, 0, 0, [](void*, sev_timer*, sev_context* c) { sevAbort(c); }, nullptr,
                                  &timer),
            1);
  sev_run(context);
  EXPECT_EQ(context->pending, nullptr);
}

// An abort set while no loop runs is remembered, and the next run honours it. That run clears the
// flag as it ends, so the context can be run again afterwards.
TEST_F(EventDispatcher, AbortBeforeRunEndsTheNextRunAfterOnePass) {
  sev_context* context = make(0);
  sevAbort(context);
  sev_run(context);  // returns: no socket and no timer to wait for
  EXPECT_EQ(context->abort, 0);
}

// Loop-thread cases: a thread-safe context run by an engine thread, changed from the test's thread.
class EventLoopThread : public EventDispatcher {
 protected:
  // Call make() first: the new thread runs context_. Returning only once the loop is in its wait
  // lets each case act on a blocked loop instead of racing its start.
  void start() {
    loop_ = start_thread([this] {
      sev_run(context_);
      return 0;
    });
    ASSERT_GE(loop_, 0);
    ASSERT_TRUE(poll_until([this] { return in_select(); }));
  }
  // The loop's thread changes in_select, so it is read under the context's lock. If the lock is
  // refused the answer is false and poll_until asks again.
  bool in_select() {
    if (!sev_detail::lock(context_)) return false;
    const bool in = context_->in_select != 0;
    sev_detail::unlock(context_);
    return in;
  }
  void join() {
    // The abort has to come first, as a loop without events would stay in its wait and the join
    // would time out. Setting loop_ to -1 afterwards keeps TearDown from joining again.
    sevAbort(context_);
    EXPECT_EQ(sys_thread_join(loop_, nullptr, 20000), SYS_WAIT_OBTAINED);
    loop_ = -1;
  }
  void TearDown() override {
    // The loop must have ended before the base class destroys the context. While it runs,
    // sev_destroy would abort it without freeing anything.
    if (loop_ >= 0) join();
    EventDispatcher::TearDown();
  }
  // The loop thread's slot, or -1 when there is none left to join.
  int32_t loop_ = -1;
};

TEST_F(EventLoopThread, AbortFromAnotherThreadEndsABlockedLoop) {
  make(1, 1);
  start();
  sevAbort(context_);
  // Joined here directly, because join() would call sevAbort again and the trace would hold two
  // lines instead of one.
  EXPECT_EQ(sys_thread_join(loop_, nullptr, 20000), SYS_WAIT_OBTAINED);
  loop_ = -1;
  EXPECT_EQ(trace_.count("sevAbort called"), 1);
}

// The loop is already blocked on a set of sockets without the new one, and without a time-out for
// the new timer. Each registration must wake it, or the callback would not come.
TEST_F(EventLoopThread, RegistrationsFromAnotherThreadWakeTheLoop) {
  make(1);
  start();
  Pair pair;
  pair.send_byte();
  std::atomic<int> reads{0};
  sev_registration* r = nullptr;
  ASSERT_EQ(sev_register_socket(
                context_, pair.fd[1], SEV_READ,
                [](void* user, int32_t socket, sev_registration*, sev_context*) {
                  char byte;
                  // Taking the byte ends the readiness; left in place, it would bring the callback
                  // back on every pass. MSG_DONTWAIT keeps the loop from blocking if nothing is
                  // there.
                  if (recv(socket, &byte, 1, MSG_DONTWAIT) == 1) ++*static_cast<std::atomic<int>*>(user);
                },
                &reads, &r),
            1);
  EXPECT_TRUE(poll_until([&] { return reads.load() == 1; }));
  std::atomic<int> timers{0};
  sev_timer* timer = nullptr;
  ASSERT_EQ(sev_register_timer_ms(
                context_, 0, 0, [](void* user, sev_timer*, sev_context*) { ++*static_cast<std::atomic<int>*>(user); },
                &timers, &timer),
            1);
  EXPECT_TRUE(poll_until([&] { return timers.load() == 1; }));
  // The callback uses the local counter and socket, while the loop runs on until TearDown. The
  // registration therefore has to go before this scope ends.
  sev_deregister_socket(context_, &r);
}

TEST_F(EventLoopThread, DeregistrationFromAnotherThreadWaitsUntilTheLoopLeavesItsWait) {
  make(1, 2);
  Pair pair;
  std::atomic<int> reads{0};
  sev_registration* r = nullptr;
  // Registered before the loop starts, so the blocked wait already includes this socket.
  ASSERT_EQ(sev_register_socket(
                context_, pair.fd[1], SEV_READ,
                [](void* user, int32_t, sev_registration*, sev_context*) { ++*static_cast<std::atomic<int>*>(user); },
                &reads, &r),
            1);
  start();
  // Returns after the loop's thread has left the wait that included the socket and has handled the
  // removal. The two trace lines show the wait and its end, and the empty waiters list shows that
  // nothing of it remains.
  sev_deregister_socket(context_, &r);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(trace_.count("waiting for the mainloop thread to process the socket read event deregistration"), 1);
  EXPECT_EQ(trace_.count("the mainloop thread has processed the socket read event deregistration"), 1);
  EXPECT_EQ(context_->waiters, nullptr);

  // The socket may be closed and its data never reaches the old callback: a posted event that goes
  // round the loop proves a full pass after the data arrived.
  pair.send_byte();
  std::atomic<int> delivered{0};
  sev_notify* notify = nullptr;
  ASSERT_EQ(sev_register_notify(
                context_,
                [](void* user, int32_t, int64_t, int32_t, sev_notify*, sev_context*) {
                  ++*static_cast<std::atomic<int>*>(user);
                },
                &delivered, &notify),
            1);
  ASSERT_GE(sev_post_notify(context_, notify, 1, 0), 0);
  EXPECT_TRUE(poll_until([&] { return delivered.load() == 1; }));
  // The byte lay unread during the pass that delivered the event, so a registration still active
  // would have counted a read.
  EXPECT_EQ(reads.load(), 0);
}

TEST_F(EventLoopThread, DestroyWhileTheLoopRunsOnlyAbortsAndALaterDestroyFrees) {
  make(1);
  start();
  // Called from a thread that is not running the loop, this behaves like a destroy inside a
  // callback: it sets the abort and leaves the memory to a later call.
  sev_destroy(context_);  // the loop runs on another thread: it ends, the context stays
  EXPECT_EQ(sys_thread_join(loop_, nullptr, 20000), SYS_WAIT_OBTAINED);
  loop_ = -1;
  EXPECT_EQ(context_->running, 0);
  // Still usable: a run on this thread makes it the owner again.
  sev_timer* timer = nullptr;
  ASSERT_EQ(sev_register_timer_ms(context_, 0, 0, [](void*, sev_timer*, sev_context* c) { sevAbort(c); }, nullptr,
                                  &timer),
            1);
  // The 0 ms timer is due at once and aborts this run, so the call does not block the test's
  // thread.
  sev_run(context_);
  EXPECT_EQ(context_->owner, sys_thread_self());
  // The fixture's sev_destroy frees it (the leak check sees it otherwise).
}

// Four threads post 500 events each, so 4 * 500 = 2000 must arrive. A wake-up lost between a post
// and the loop's emptying of the queue would leave the count short.
TEST_F(EventLoopThread, PostsFromManyThreadsAllArrive) {
  make(1);
  std::atomic<int> delivered{0};
  sev_notify* notify = nullptr;
  ASSERT_EQ(sev_register_notify(
                context_,
                [](void* user, int32_t, int64_t, int32_t, sev_notify*, sev_context*) {
                  ++*static_cast<std::atomic<int>*>(user);
                },
                &delivered, &notify),
            1);
  start();
  std::vector<int32_t> posters;
  for (int t = 0; t < 4; ++t)
    posters.push_back(start_thread([this, notify] {
      for (int i = 0; i < 500; ++i)
        if (sev_post_notify(context_, notify, i, 0) < 0) return 1;
      return 0;
    }));
  for (int32_t slot : posters) {
    // Starts at -1, so a join that stores no exit code does not pass for success.
    int32_t code = -1;
    ASSERT_EQ(sys_thread_join(slot, &code, 20000), SYS_WAIT_OBTAINED);
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(poll_until([&] { return delivered.load() == 2000; }));
}

// select() with a fixed fd_set cannot hold descriptors above 1023, so these numbers prove that the
// dispatcher's wait has no such bound.
TEST(EventDispatcherDescriptors, ContextsAndPairsWorkAboveDescriptor1023) {
  // This case does not use the fixture, so it registers its own thread.
  Registered self;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // 1400 leaves room for the 1100 fillers, the context's sockets and the four pairs. If the hard
  // limit is lower the case is skipped, not failed.
  if (limit.rlim_cur < 1400) {
    if (limit.rlim_max < 1400) GTEST_SKIP() << "the descriptor limit is below 1400";
    limit.rlim_cur = 1400;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::vector<int> fillers;
  // The system hands out the lowest free number, so with 1100 files open the next descriptors lie
  // above 1023.
  for (int i = 0; i < 1100; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }

  sev_context* context = sev_create_default(1);
  ASSERT_NE(context, nullptr);
  EXPECT_GT(context->wakeup->read_socket, 1023);
  // The pairs are built in place, as they cannot be copied; the vector must not grow later.
  std::vector<Pair> pairs(4);
  std::atomic<int> reads{0};
  std::vector<sev_registration*> regs(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_GT(pairs[i].fd[1], 1023);
    ASSERT_EQ(sev_register_socket(
                  context, pairs[i].fd[1], SEV_READ,
                  [](void* user, int32_t socket, sev_registration*, sev_context*) {
                    char byte;
                    if (recv(socket, &byte, 1, MSG_DONTWAIT) == 1) ++*static_cast<std::atomic<int>*>(user);
                  },
                  &reads, &regs[i]),
              1);
  }
  const int32_t loop = start_thread([context] {
    sev_run(context);
    return 0;
  });
  ASSERT_GE(loop, 0);
  for (auto& p : pairs) p.send_byte();
  EXPECT_TRUE(poll_until([&] { return reads.load() == 4; }));
  // Abort and join come before the clean-up: with the loop gone, the deregistrations need not wait
  // for it and sev_destroy really frees the context.
  sevAbort(context);
  EXPECT_EQ(sys_thread_join(loop, nullptr, 20000), SYS_WAIT_OBTAINED);
  for (auto& r : regs) sev_deregister_socket(context, &r);
  sev_destroy(context);

  for (int fd : fillers) close(fd);
  // Closes the pairs' sockets now instead of at the end of the scope, so they are gone before the
  // old limit returns.
  pairs.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
}
