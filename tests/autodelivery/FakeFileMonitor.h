#pragma once
// A folder monitor for tests: it watches nothing, notes what it is asked ("monitor start <folder>",
// "monitor stop", "monitor resume <folder>") in a journal, and keeps the pool it was made with, so a
// test can broadcast on the folder's signals as the stages would.

#include <memory>
#include <string>
#include <utility>

#include "autodelivery/FileMonitor.h"
#include "tests/support/EventJournal.h"

class FakeFileMonitor : public FileMonitor {
 public:
  using SignalPool = std::shared_ptr<ts::ptl::BroadcastSignalPool>;

  FakeFileMonitor(SignalPool pool, EventJournal& journal) : FileMonitor(std::move(pool)), journal_(journal) {}
  bool start(const std::string& folder) override {
    journal_.add("monitor start " + folder);
    return true;
  }
  void stop() override { journal_.add("monitor stop"); }
  bool resume(const std::string& folder) override {
    journal_.add("monitor resume " + folder);
    return true;
  }
  SignalPool pool() const { return signalPool_; }

 private:
  EventJournal& journal_;
};
