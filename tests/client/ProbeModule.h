#pragma once
// A module of the tests' module lists: records its construction and phases in a shared journal and
// can be told to fail a phase.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/ProcessControllerServer.h"
#include "modules/base/IProcessModule.h"
#include "modules/base/ServiceContainer.h"

struct ProbeJournal {
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

class ProbeModule : public IProcessModule {
 public:
  ProbeModule(std::string name, ProbeJournal& journal, std::string failingPhase = "")
      : name_(std::move(name)), journal_(journal), failingPhase_(std::move(failingPhase)) {
    journal_.add("create " + name_);
  }
  std::string getModuleName() override { return name_; }
  void initialize() override { phase("initialize"); }
  void start() override { phase("start"); }
  void stop() override { phase("stop"); }
  void cleanup() override { phase("cleanup"); }

 private:
  void phase(const std::string& which) {
    journal_.add(which + " " + name_);
    if (which == failingPhase_) throw std::runtime_error(name_ + " cannot " + which);
  }

  std::string name_;
  ProbeJournal& journal_;
  std::string failingPhase_;
};

// Each probe registers as a type of its own, so the container shows which probes exist.
template <int N>
struct ProbeKey {};

template <int N>
client::ModuleMaker probe(ProbeJournal& journal, const std::string& failingPhase = "") {
  return [&journal, failingPhase](const client::ModuleContext&) {
    auto* module = new ProbeModule("Probe" + std::to_string(N), journal, failingPhase);
    client::CreatedModule created;
    created.module.reset(module);
    created.registerInContainer = [module] {
      ServiceContainer::registerInstance<ProbeKey<N>>(reinterpret_cast<ProbeKey<N>*>(module));
    };
    return created;
  };
}

// The transfer SDK library's start and end, counted instead of run.
struct LibraryCounter {
  client::TransferLibraryHooks hooks() {
    return {[this] { ++created; }, [this] {
              ++destroyed;
              if (throwOnDestroy) throw std::runtime_error("library cleanup failed");
            }};
  }
  int created = 0;
  int destroyed = 0;
  bool throwOnDestroy = false;
};
