#pragma once
// Fixtures for the transfer implementation's tests: an engine slot for the test thread (the engine
// property table refuses unregistered callers), a transfer whose state and live per-file results a
// test sets, and a recorder of everything the transfer publishes and logs.
//
// Notifications arrive on the transfer's delivery thread; a test reads them after finish(), which
// destroys the transfer and so runs every delivery already queued.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/sys_thread.h"
#include "sdk/TransferImpl.h"

namespace sdk_test {

// Registers the test thread with the engine for the test's duration.
class EngineThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registered_ = sys_thread_self() < 0;
    ASSERT_GE(sys_thread_register(), 0);
  }
  void TearDown() override {
    if (registered_) sys_thread_unregister();
  }

 private:
  bool registered_ = false;
};

class ProbeTransfer : public Plx::TransferImpl {
 public:
  explicit ProbeTransfer(int type, Plx::WallClock clock = nullptr) : TransferImpl(type, clock) {}
  using TransferImpl::advanceState;
  using TransferImpl::exchangeState;
  // Sets the state without a notification.
  void forceState(int state) {
    while (getState() != state) exchangeState(state);
  }
  bool liveSession = false;
  std::vector<Plx::FileResult> live;

 protected:
  bool liveFileResults(std::vector<Plx::FileResult>* results) override {
    if (!liveSession) return false;
    *results = live;
    return true;
  }
};

// What one transfer published and logged.
struct Recording {
  std::mutex lock;
  std::vector<std::shared_ptr<Plx::TransferEvent>> events;
  std::vector<std::shared_ptr<Plx::TransferError>> errors;
  std::vector<std::shared_ptr<Plx::TransferStateEvent>> states;
  std::vector<std::shared_ptr<Plx::TransferProgress>> progress;
  std::vector<std::string> lines;

  void attach(Plx::TransferImpl& transfer) {
    transfer.addEventHandler([this](const auto& n) { add(events, n); });
    transfer.addErrorHandler([this](const auto& n) { add(errors, n); });
    transfer.addStateHandler([this](const auto& n) { add(states, n); });
    transfer.addProgressHandler([this](const auto& n) { add(progress, n); });
    transfer.setLogHandler([this](const std::string&, const std::string& line) { add(lines, line); });
  }
  std::string allLines() {
    std::lock_guard<std::mutex> guard(lock);
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
  }

 private:
  template <typename V, typename T> void add(V& list, const T& item) {
    std::lock_guard<std::mutex> guard(lock);
    list.push_back(item);
  }
};

}  // namespace sdk_test
