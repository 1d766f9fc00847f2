#pragma once
// A controller over recording modules, and a shared task pool that only queues, so tests decide when
// published events are delivered.

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/Logger.h"
#include "modules/ProcessControllerBase.h"
#include "modules/SharedTaskPool.h"
#include "modules/base/ServiceContainer.h"

struct Journal {
  std::vector<std::string> calls;  // "<module>.<operation>"
  std::set<std::string> failures;  // "<module>.<operation>" that throw std::runtime_error("boom")
  std::set<std::string> oddFailures;  // ... that throw an int
};

class RecordingModule : public IProcessModule {
 public:
  RecordingModule(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  ~RecordingModule() override { journal_.calls.push_back(name_ + ".destroy"); }
  std::string getModuleName() override { return name_; }
  void initialize() override { run("initialize"); }
  void start() override { run("start"); }
  void stop() override { run("stop"); }
  void cleanup() override { run("cleanup"); }

 private:
  void run(const std::string& operation) {
    const std::string call = name_ + "." + operation;
    journal_.calls.push_back(call);
    if (journal_.failures.count(call)) throw std::runtime_error("boom");
    if (journal_.oddFailures.count(call)) throw 42;
  }

  std::string name_;
  Journal& journal_;
};

// Registered under its own type by every controller below, to show the container's clearing.
struct FirstModuleMarker {};

class TestController : public ProcessControllerBase {
 public:
  TestController(std::vector<std::string> names, Journal& journal)
      : ProcessControllerBase("TestController"), names_(std::move(names)), journal_(journal) {}

  std::function<void()> failCreationAfterFirst;  // set to make createModules fail after one module
  std::function<IProcessModule*(const std::string&, Journal&)> makeModule = [](const std::string& name, Journal& j) {
    return new RecordingModule(name, j);
  };
  int creations = 0;

  // Whether another thread could take the phase lock now.
  bool phaseLockIsFree() {
    bool free = false;
    std::thread([&] {
      free = phaseLock().try_lock();
      if (free) phaseLock().unlock();
    }).join();
    return free;
  }

 protected:
  int createModules() override {
    ++creations;
    for (const auto& name : names_) {
      addModule(makeModule(name, journal_));
      ServiceContainer::registerInstance(&marker_);
      if (failCreationAfterFirst) {
        try {
          failCreationAfterFirst();
        } catch (const std::exception& e) {
          if (log()->is_enabled(logger::error)) log()->error("Failed to create modules: ", e.what());
          return 1;
        }
      }
    }
    return 0;
  }

 private:
  std::vector<std::string> names_;
  Journal& journal_;
  FirstModuleMarker marker_;
};

class QueuedTaskPool {
 public:
  QueuedTaskPool() {
    modules::setSharedTaskPool({[this] { return running; }, [this](std::function<void()> task) {
                                  tasks.push_back(std::move(task));
                                }});
  }
  ~QueuedTaskPool() { modules::setSharedTaskPool({}); }
  void runAll() {
    auto queued = std::move(tasks);
    tasks.clear();
    for (auto& task : queued) task();
  }

  bool running = true;
  std::vector<std::function<void()>> tasks;
};
