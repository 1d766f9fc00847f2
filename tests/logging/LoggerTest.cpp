#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/Logger.h"
#include "logging/LoggerStream.h"
#include "tests/support/FreshLoggerName.h"
#include "tests/support/LineCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace {

// Made before any test runs (static initialisation), so before any test of the process sets the
// program prefix: the form of a logger that is older than the prefix.
const LoggerPtr earlyLogger = logger::get_logger("Early");

bool flags(const LoggerPtr& log, int upTo) {
  for (int i = 0; i < logger::level_count; ++i)
    if (log->is_enabled(static_cast<logger::level>(i)) != (i <= upTo)) return false;
  return true;
}

}  // namespace

TEST(Logger, LineFormatWithProgramPrefix) {
  auto early = earlyLogger;
  early->set_level(logger::info);
  logger::set_log_globals(logger::info, "TessarinClient", "4242");
  LineCapture capture;
  logger::get_logger("X")->info("hello");
  early->info("before");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [0-9a-f]+  TessarinClient\[4242\] \[X-INFO\] hello$)")))
      << lines[0];
  // A logger made before the program prefix was set writes "[" straight after the two blanks.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\S+ \S+ [0-9a-f]+  \[Early-INFO\] before$)"))) << lines[1];
}

TEST(Logger, TimePrefixPadsEveryField) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-02 09:05:03.007 UTC
  EXPECT_EQ(logger::format_time_prefix(1709370303007LL, 0xab1), "2024-03-02 09:05:03.007 ab1 ");
}

// A line's prefix is formatted from parts each thread keeps (the current second, its id): it must read
// as format_time_prefix would for a moment during the call, with the writing thread's own id.
TEST(Logger, LinePrefixIsTheTimeOfTheLineAndTheThreadsId) {
  setenv("TZ", "Asia/Kolkata", 1);  // a zone whose offset is not in whole hours
  tzset();
  LineCapture capture;
  auto log = logger::get_logger("Prefix");
  log->set_level(logger::info);
  using namespace std::chrono;
  auto nowMillis = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
  struct Written {
    std::int64_t before, after;
    unsigned long thread;
  };
  constexpr int kThreads = 3, kLines = 300;
  std::vector<Written> written[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const auto before = nowMillis();
        log->info("line ", t, "/", i);
        written[t].push_back({before, nowMillis(), static_cast<unsigned long>(::gettid())});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<std::string> wrong;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("] line ");
    const std::size_t slash = line.find('/', at);
    ASSERT_NE(slash, std::string::npos) << line;
    const Written& w = written[std::stoi(line.substr(at + 7))][std::stoi(line.substr(slash + 1))];
    bool matched = false;
    for (auto ms = w.before; ms <= w.after && !matched; ++ms) {
      const std::string prefix = logger::format_time_prefix(ms, w.thread);
      matched = line.compare(0, prefix.size(), prefix) == 0;
    }
    if (!matched) wrong.push_back(line);
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

TEST(Logger, ArgumentsAreConcatenatedInTheirTextForms) {
  logger::set_global_log_level(logger::trace);
  LineCapture capture;
  auto log = logger::get_logger("Args");
  log->set_level(logger::trace);
  const char* c = "c";
  log->warning("a", std::string("b"), c, -12, 7u, 1.5, static_cast<long long>(1) << 40);
  log->error("x");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" [Args-WARN] abc-1271.5000001099511627776"), std::string::npos) << lines[0];
  EXPECT_EQ(capture.levels()[0], logger::warning);
  EXPECT_NE(lines[1].find("[Args-ERROR] x"), std::string::npos);
}

TEST(Logger, SameNameSameLoggerAndLevelsAreKept) {
  const std::string shared = freshLoggerName("Shared"), made = freshLoggerName("New");
  logger::set_log_globals(logger::info, "P", "1");
  auto a = logger::get_logger(shared);
  EXPECT_EQ(a, logger::get_logger(shared));
  EXPECT_TRUE(flags(a, 2));
  logger::set_log_globals(logger::debug, "P", "1");
  EXPECT_TRUE(flags(logger::get_logger(shared), 2));  // an existing logger is not touched
  EXPECT_TRUE(flags(logger::get_logger(made), 3));
}

TEST(Logger, GlobalLevelChangesPocoPriorityAllLoggersLevelDoesNot) {
  auto a = logger::get_logger("A");
  auto b = logger::get_logger("B");
  Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
  logger::set_all_loggers_level(logger::debug);
  EXPECT_TRUE(flags(a, 3));
  EXPECT_TRUE(flags(b, 3));
  EXPECT_TRUE(flags(logger::get_logger("MadeAfterwards"), 3));  // the configured level holds for later loggers
  EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_INFORMATION);
  logger::set_global_log_level(logger::debug);
  EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_DEBUG);
  logger::set_global_log_level(logger::error);
  EXPECT_TRUE(flags(a, 0));
  EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_ERROR);
}

TEST(Logger, LevelNames) {
  EXPECT_EQ(logger::logger_level_names().size(), 5u);
  EXPECT_EQ(logger::logger_level_from_name("trace"), logger::trace);
  EXPECT_EQ(logger::logger_level_name(logger::warning), "warning");
  EXPECT_EQ(logger::logger_level_name(static_cast<logger::level>(7)), "");
  for (const char* bad : {"Info", "", "WARN"}) {
    try {
      logger::logger_level_from_name(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
  }
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

// A callback that throws (the log file cannot be written) never reaches the writer's caller: the line
// is counted, the outage reported once on standard error, and the next line tries again.
TEST(Logger, ThrowingCallbackIsCaughtCountedAndReportedOncePerOutage) {
  auto log = logger::get_logger("Throwing");
  log->set_level(logger::info);
  bool failing = true;
  std::vector<std::string> written;
  logger::set_line_callback([&](logger::level, const std::string& line) {
    if (failing) throw std::runtime_error("No space left on device");
    written.push_back(line);
  });
  const std::uint64_t before = logger::failed_line_count();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log->info("first"));
  EXPECT_FALSE(log->error("second"));
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(reported, "a log line could not be written (No space left on device)"), 1u) << reported;
  EXPECT_EQ(occurrences(reported, "\n"), 1u) << reported;
  EXPECT_EQ(reported.find("first"), std::string::npos);  // no message text on standard error
  EXPECT_EQ(logger::failed_line_count() - before, 2u);

  failing = false;
  EXPECT_TRUE(log->info("third"));
  ASSERT_EQ(written.size(), 1u);
  // Only its own message (behind the program prefix, when an earlier test of the process set one).
  EXPECT_EQ(written[0].substr(written[0].find("[Throwing")), "[Throwing-INFO] third");
  EXPECT_EQ(occurrences(written[0], "third"), 1u);

  // A new outage is reported again; an exception of any type is caught.
  logger::set_line_callback([](logger::level, const std::string&) { throw 42; });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log->info("fourth"));
  EXPECT_FALSE(log->info("fifth"));
  reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(reported, "a log line could not be written (unknown exception)"), 1u) << reported;
  EXPECT_EQ(logger::failed_line_count() - before, 4u);
  logger::set_line_callback(nullptr);
  EXPECT_TRUE(log->info("without a callback"));
}

namespace {

// A POCO channel that keeps the text and priority of every message it receives.
class RecordingChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& message) override { received.emplace_back(message.getText(), message.getPriority()); }
  std::vector<std::pair<std::string, Poco::Message::Priority>> received;
};

}  // namespace

TEST(Logger, PocoForwardingHonoursRootPriority) {
  Poco::AutoPtr<RecordingChannel> channel(new RecordingChannel);
  Poco::Logger::root().setChannel(channel);
  logger::set_poco_root_priority(logger::info);
  EXPECT_EQ(Poco::Logger::root().getLevel(), 6);
  // A trace line of a logger whose trace flag an override has set reaches a root at info and is dropped.
  auto log = logger::get_logger("Override");
  log->set_level(logger::trace);
  logger::set_line_callback(logger::forward_line_to_poco);
  log->trace("dropped");
  log->info("kept");
  logger::forward_line_to_poco(logger::warning, "warned");
  logger::set_line_callback(nullptr);
  Poco::Logger::root().setChannel(nullptr);
  ASSERT_EQ(channel->received.size(), 2u);
  EXPECT_NE(channel->received[0].first.find("[Override-INFO] kept"), std::string::npos);
  EXPECT_EQ(channel->received[0].second, Poco::Message::PRIO_INFORMATION);
  EXPECT_EQ(channel->received[1], std::make_pair(std::string("warned"), Poco::Message::PRIO_WARNING));
  EXPECT_EQ(logger::poco_priority(static_cast<logger::level>(9)), 8);
}

TEST(LoggerStream, FlushesIntoTraceLines) {
  auto log = logger::get_logger("Stream");
  LineCapture capture;
  {
    log->set_level(logger::trace);
    LoggerStream stream(log);
    stream << "abc" << std::flush;
    stream << "x\ny" << std::flush;
    stream << std::flush;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(capture.hasLineEndingWith("[Stream-TRACE] abc"));
    EXPECT_TRUE(capture.hasLineEndingWith("[Stream-TRACE] x\ny"));
    EXPECT_TRUE(capture.hasLineEndingWith("[Stream-TRACE] "));
  }
  capture.clear();
  log->set_level(logger::debug);
  LoggerStream quiet(log);
  quiet << "abc" << std::flush;
  log->set_level(logger::trace);
  quiet << std::flush;  // the text was dropped by the first flush
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.hasLineEndingWith("[Stream-TRACE] "));
}

TEST(Logger, ConcurrentWritersKeepLinesWhole) {
  auto log = logger::get_logger("Concurrent");
  log->set_level(logger::info);
  LineCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log->info("line-", i, "-end");
    });
  for (auto& t : threads) t.join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_search(line, std::regex(R"(\[Concurrent-INFO\] line-\d+-end$)")));
}
