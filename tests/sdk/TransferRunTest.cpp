// The transfer run against the scripted fake session: the success sequence, the final statistics,
// restarts with their delays and events, codes that never restart, cancel (before, during the delay,
// during the engine transfer), an unexpected exception, validation failure, and a transfer released
// from its own handler.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>

#include "sdk/ServerConnector.h"
#include "sdk/Transfer.h"
#include "sdk/TransferZDXTamer.h"
#include "sdk/ValidationException.h"
#include "tests/sdk/support/FakeEngine.h"
#include "tests/sdk/support/TransferProbe.h"
#include "tests/support/Latch.h"

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";

// A connector that dials the engine once per address with a fixed URL, or throws.
class ScriptedConnector : public Plx::ServerConnector {
 public:
  explicit ScriptedConnector(bool throws) : throws_(throws) {}
  int connect(Plx::ITransferEngine& engine) override {
    if (throws_) throw std::runtime_error("connector broke");
    return engine.connect("cvtcp://srv");
  }
  bool next() override { return false; }

 private:
  bool throws_;
};

class TransferRun : public sdk_test::EngineThreadTest {
 protected:
  void SetUp() override {
    EngineThreadTest::SetUp();
    fake_engine::reset();
  }
  // A valid download with the scripted connector and recorded delays (no real waits).
  void configure(Plx::TransferImpl& transfer, bool throwingConnector = false) {
    transfer.setProperty(P + "destination_dir", "/in");
    transfer.setFiles({"f"});
    transfer.setServers({"srv"});
    transfer.setConnectorFactory([throwingConnector](const Plx::TransferVariableTable&) {
      return std::make_shared<ScriptedConnector>(throwingConnector);
    });
    Plx::RunTiming timing;
    timing.restartDelay = [this](int attempt) {
      delays_.push_back(Plx::restartDelay(attempt));
      return int64_t{0};
    };
    timing.sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    transfer.setRunTiming(timing);
  }
  static std::vector<int> states(sdk_test::Recording& r) {
    std::vector<int> out;
    for (const auto& s : r.states) out.push_back(static_cast<int>(s->getState()));
    return out;
  }
  static std::vector<std::shared_ptr<Plx::TransferEvent>> eventsOf(sdk_test::Recording& r, int type) {
    std::vector<std::shared_ptr<Plx::TransferEvent>> out;
    for (const auto& e : r.events)
      if (static_cast<int>(e->getEventType()) == type) out.push_back(e);
    return out;
  }
  std::vector<int64_t> delays_;
};

TEST_F(TransferRun, SuccessSequence) {
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer);
    EXPECT_EQ(transfer.start(), 0);
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getState(), Plx::COMPLETED);
    EXPECT_THROW(transfer.start(), Plx::ValidationException);  // a transfer runs once
  }
  using namespace Plx;
  EXPECT_EQ(states(r), (std::vector<int>{STARTED, CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED, COMPLETED}));
  const auto finals = eventsOf(r, POST_TRANSFER_EVENT);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]->getString("status"), "SUCCESS");
  EXPECT_EQ(fake_engine::calls().session_create.load(), 1);
  EXPECT_EQ(fake_engine::calls().session_destroy.load(), 1);
  EXPECT_NE(r.allLines().find("Transfer completion status:  SUCCESSFUL, exit code 0.\n"), std::string::npos);
}

// The engine's notification thread may still deliver a statistics snapshot, posted before the final
// figures, while the session's end joins it: the completed transfer keeps the final figures.
TEST_F(TransferRun, FinalStatisticsOutlastASnapshotDeliveredAtTheSessionsEnd) {
  tecl_session_stats& final = fake_engine::script().stats;
  final.files_to_transfer = 1;
  final.files_transferred = 1;
  final.tb = 4096;
  final.total_transferred = 4096;
  tecl_session_stats live{};  // before the server confirmed the file
  live.files_to_transfer = 1;
  live.tb = 4096;
  fake_engine::script().on_destroy = [&live] {
    auto* context = static_cast<Plx::EngineClientContext*>(fake_engine::calls().last_client_context.load());
    ASSERT_NE(context, nullptr);
    context->notify(context, Plx::ENGINE_STATISTICS, static_cast<int64_t>(reinterpret_cast<uintptr_t>(&live)), 0);
  };
  Plx::UploadImpl transfer;
  configure(transfer);
  transfer.start();
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getState(), Plx::COMPLETED);
  const Plx::TransferStatistics statistics = transfer.getStatistics();
  EXPECT_EQ(statistics.filesTransferred, 1u);
  EXPECT_EQ(statistics.totalTransferredBytes, 4096u);
  EXPECT_EQ(fake_engine::calls().session_destroy.load(), 1);
}

TEST_F(TransferRun, RestartsWithDelaysAndEventsUntilTheyRunOut) {
  fake_engine::script().run_result = TECL_RUN_NO_ENTRY;  // every connect fails: code 61
  sdk_test::Recording r;
  std::string logName;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer);
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getState(), Plx::FAILED);
    EXPECT_EQ(transfer.getStatistics().exitCode, 61);
    logName = transfer.getLogFileName();
  }
  EXPECT_EQ(fake_engine::calls().session_create.load(), 5);
  EXPECT_EQ(delays_, (std::vector<int64_t>{10000, 10000, 11000, 20000}));
  const auto restarts = eventsOf(r, Plx::RESTART_EVENT);
  ASSERT_EQ(restarts.size(), 4u);
  for (std::size_t i = 0; i < restarts.size(); ++i) EXPECT_EQ(restarts[i]->getString("currentRetry"), std::to_string(i + 1));
  EXPECT_NE(r.allLines().find("Transfer restart failed with exit code 61.\n"), std::string::npos);
  EXPECT_EQ(logName.substr(logName.size() - 2), "-5");
  EXPECT_EQ(logName.rfind("plx_sdk", 0), 0u);
}

TEST_F(TransferRun, CodesThatNeverRestartAndTheProbeCodeThatDoes) {
  const struct {
    int code;
    int finalState;
  } cases[] = {{15, Plx::FAILED}, {17, Plx::FAILED}, {33, Plx::FAILED}, {58, Plx::FAILED},
               {59, Plx::CANCELED}, {60, Plx::FAILED}, {64, Plx::FAILED}, {20, Plx::CANCELED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake_engine::reset();
    fake_engine::script().completion_code = c.code;
    Plx::DownloadImpl transfer;
    configure(transfer);
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getState(), c.finalState);
    EXPECT_EQ(fake_engine::calls().session_perform_transfer.load(), 1);
  }
  // 63 from the probe keeps its code and restarts although the state is not FAILURE.
  fake_engine::reset();
  fake_engine::script().lb_probe_result = 63;
  Plx::DownloadImpl transfer;
  configure(transfer);
  transfer.setProbeLb(true);
  transfer.setMaxRestarts(1);
  transfer.start();
  transfer.waitForCompletion();
  EXPECT_EQ(fake_engine::calls().lb_probe.load(), 2);
  EXPECT_EQ(transfer.getStatistics().exitCode, 63);
  EXPECT_EQ(transfer.getState(), Plx::FAILED);
}

// A transfer that the engine failed for a reason outside the error table (a file that cannot be
// written: the disk is full) tells its host why, once, before its final event; an error already
// delivered, a warning, or a success adds nothing.
TEST_F(TransferRun, AFailureWithoutAnErrorNotificationDeliversTheEnginesFatalReport) {
  const std::string full = "Error writing work file '/in/big.bin.partial': No space left on device";
  struct Report {
    int code;
    int severity;
    const char* text;
  };
  const struct {
    const char* name;
    std::vector<Report> reports;
    int completion;
    std::vector<std::string> sequence;  // errors (type: text) and the final status, in delivery order
  } cases[] = {
      {"disk full", {{41136, 1, "Unable to preserve the file times"}, {30113, 0, full.c_str()}, {30060, 0, "later"}}, 40,
       {"error 43: " + full, "final FAILURE"}},
      {"a table error first", {{41003, 0, "engine text"}, {30113, 0, full.c_str()}}, 40,
       {"error 11: Unable to write any data to the Tessarin Server.", "final FAILURE"}},
      {"warnings only", {{41136, 1, "Unable to preserve the file times"}}, 40, {"final FAILURE"}},
      {"completed after all", {{30113, 0, full.c_str()}}, 0, {"final SUCCESS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_engine::reset();
    fake_engine::script().completion_code = c.completion;
    std::mutex lock;
    std::vector<std::string> sequence;
    {
      Plx::DownloadImpl transfer;
      configure(transfer);
      transfer.setMaxRestarts(0);
      transfer.addErrorHandler([&](const std::shared_ptr<Plx::TransferError>& error) {
        std::lock_guard<std::mutex> guard(lock);
        sequence.push_back("error " + std::to_string(error->getErrorType()) + ": " + error->getErrorMessage());
      });
      transfer.addEventHandler([&](const std::shared_ptr<Plx::TransferEvent>& event) {
        if (static_cast<int>(event->getEventType()) != Plx::POST_TRANSFER_EVENT) return;
        std::lock_guard<std::mutex> guard(lock);
        sequence.push_back("final " + event->getString("status"));
      });
      fake_engine::script().on_perform = [&transfer, &c] {
        for (const Report& report : c.reports) transfer.onEngineMessage(report.code, report.text, report.severity);
      };
      transfer.start();
      transfer.waitForCompletion();
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(sequence, c.sequence);
  }
}

TEST_F(TransferRun, RestartsZeroFailsWithoutARestartEvent) {
  fake_engine::script().completion_code = 40;
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer);
    transfer.setMaxRestarts(0);
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getState(), Plx::FAILED);
  }
  EXPECT_TRUE(eventsOf(r, Plx::RESTART_EVENT).empty());
  EXPECT_EQ(fake_engine::calls().session_perform_transfer.load(), 1);
}

TEST_F(TransferRun, CancelDuringTheRestartDelayReturnsAtOnce) {
  fake_engine::script().run_result = TECL_RUN_NO_ENTRY;
  Latch waiting;
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer);
    Plx::RunTiming timing;
    timing.restartDelay = [&waiting](int) {
      waiting.open();
      return int64_t{3600000};  // an hour: only the cancel can end it
    };
    transfer.setRunTiming(timing);
    const auto began = std::chrono::steady_clock::now();
    transfer.start();
    waiting.wait();
    EXPECT_EQ(transfer.cancel(), 0);
    EXPECT_EQ(transfer.cancel(), 1);  // a second cancel does nothing
    transfer.waitForCompletion();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(transfer.getState(), Plx::CANCELED);
  }
  EXPECT_EQ(fake_engine::calls().session_create.load(), 1);
  const auto cancels = eventsOf(r, Plx::TRANSFER_CANCELLED_EVENT);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]->getString("SOURCE"), "LOCAL");
  EXPECT_EQ(eventsOf(r, Plx::POST_TRANSFER_EVENT).back()->getString("status"), "CANCELLED");
}

// A cancel that arrives while the engine transfers, which then completes: the state settles once, at
// CANCELED, and never passes COMPLETED.
TEST_F(TransferRun, CancelDuringTheTransferSettlesOnce) {
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer);
    fake_engine::script().on_perform = [&transfer] { EXPECT_EQ(transfer.cancel(), 0); };
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getState(), Plx::CANCELED);
  }
  EXPECT_EQ(fake_engine::calls().session_cancel.load(), 1);
  const std::vector<int> seen = states(r);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Plx::COMPLETED), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Plx::CANCELED), 1);
  EXPECT_EQ(seen.back(), Plx::CANCELED);
}

TEST_F(TransferRun, LiveThrottleGoesToTheSession) {
  fake_engine::script().bandwidth_applied = 100000;
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer);
    transfer.setBandwidthThrottle(8000);  // not running: only stored
    EXPECT_EQ(fake_engine::calls().session_set_bandwidth.load(), 0);
    fake_engine::script().on_perform = [&transfer] { transfer.setBandwidthThrottle(1000000); };
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_EQ(fake_engine::calls().session_set_bandwidth.load(), 1);
    EXPECT_EQ(transfer.getProperty(P + "bandwidth_throttle"), "100000");
  }
  EXPECT_NE(r.allLines().find("Bandwidth throttle requested = 1000000 (bit/s), actually applied = 800000 (bit/s)\n"),
            std::string::npos);
}

// The restart list of an attempt goes back to the next attempt's session, which then owns it; the
// list of the last attempt is freed with the transfer.
TEST_F(TransferRun, RestartListTravelsToTheNextAttempt) {
  static char token;
  auto* list = reinterpret_cast<manifest_item*>(&token);
  fake_engine::script().restart_list = list;
  fake_engine::script().completion_codes = {40};  // the first attempt fails, the second completes
  {
    Plx::DownloadImpl transfer;
    configure(transfer);
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getState(), Plx::COMPLETED);
    EXPECT_EQ(fake_engine::calls().completion_lists.load(), 1);
    EXPECT_EQ(fake_engine::calls().last_completion_list.load(), list);
    EXPECT_EQ(fake_engine::calls().list_frees.load(), 0);
  }
  EXPECT_EQ(fake_engine::calls().list_frees.load(), 1);
  EXPECT_EQ(fake_engine::calls().session_perform_transfer.load(), 2);
}

TEST_F(TransferRun, CancelOutsideARun) {
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    transfer.cancel();
    EXPECT_EQ(transfer.getState(), Plx::CANCELED);
    EXPECT_EQ(transfer.cancel(), 1);
    transfer.waitForCompletion();  // never started: returns at once
  }
  EXPECT_NE(r.allLines().find("No started transfer, cancel.\n"), std::string::npos);
  EXPECT_NE(r.allLines().find("Already cancelled.\n"), std::string::npos);
}

TEST_F(TransferRun, ThrowingConnectorFailsTheRunAtOnce) {
  sdk_test::Recording r;
  std::string out;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    configure(transfer, true);
    testing::internal::CaptureStdout();
    transfer.start();
    transfer.waitForCompletion();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(transfer.getState(), Plx::FAILED);
  }
  EXPECT_NE(out.find("Unexpected server error: connector broke\n"), std::string::npos);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0]->getErrorType(), static_cast<uint64_t>(Plx::UNEXPECTED_ERROR));
  EXPECT_EQ(r.errors[0]->getErrorMessage(), "connector broke");
  EXPECT_TRUE(eventsOf(r, Plx::RESTART_EVENT).empty());
  EXPECT_EQ(eventsOf(r, Plx::POST_TRANSFER_EVENT).back()->getString("status"), "FAILURE");
  EXPECT_EQ(states(r).back(), Plx::FAILED);
}

TEST_F(TransferRun, ValidationFailureAtStart) {
  sdk_test::Recording r;
  {
    Plx::DownloadImpl transfer;
    r.attach(transfer);
    transfer.setFiles({"f"});
    transfer.setServers({"srv"});
    try {
      transfer.start();
      ADD_FAILURE() << "no exception";
    } catch (const Plx::ValidationException& e) {
      EXPECT_EQ(e.property, P + "destination_dir");
    }
    EXPECT_EQ(transfer.getState(), Plx::IDLE);
    transfer.waitForCompletion();
  }
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0]->getErrorType(), static_cast<uint64_t>(Plx::INVALID_TRANSFERCONFIG_PROPERTY));
  EXPECT_EQ(r.errors[0]->getErrorProperty(), P + "destination_dir");
  EXPECT_TRUE(r.states.empty());
}

// The host releases the transfer inside its own final state handler (the delivery thread): the
// process goes on, and the transfer is destroyed off that thread once its run has ended.
TEST_F(TransferRun, ReleasedFromItsOwnHandler) {
  struct Sentinel {
    std::promise<void> gone;
    ~Sentinel() { gone.set_value(); }
  };
  auto sentinel = std::make_shared<Sentinel>();
  std::future<void> gone = sentinel->gone.get_future();
  auto* download = new Plx::Download();
  download->setProperty(P + "destination_dir", "/in");
  download->setFiles({"f"});
  download->setServers({"srv"});
  // The log handler goes with the transfer's members, after its engine adapter.
  download->setLogHandler([sentinel](const std::string&, const std::string&) {});
  // The default connector dials the fake through the real adapter.
  download->addStateHandler([download](const std::shared_ptr<Plx::TransferStateEvent>& state) {
    if (state->getState() == Plx::COMPLETED) delete download;
  });
  sentinel.reset();
  download->start();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
