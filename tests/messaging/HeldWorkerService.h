#pragma once
// HeldWorkerService: the registry of messaging sessions with a worker the test can hold, so that what
// the registry leaves to its worker (the stop and release of a closed session) waits while the test
// plays the page. holdWorker() opens a browser session of its own ("worker-holder", on a fake
// connection), closes it and returns once the worker runs that session's stop, which waits until
// releaseWorker() (or the destructor). Every other session is an ordinary WebSocketSession.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "messaging/MessagingSessionService.h"
#include "messaging/WebSocketSession.h"
#include "tests/messaging/FakeBrowserConnection.h"
#include "tests/messaging/SessionFixtures.h"

namespace session_test {

class HeldWorkerService : public MessagingService::MessagingSessionService {
 public:
  static constexpr const char* kHolder = "worker-holder";

  ~HeldWorkerService() override { releaseWorker(); }

  void holdWorker() {
    onWebSocketSessionCreated(std::make_shared<FakeBrowserConnection>(kHolder, browserInfo(kHolder)));
    closeSession(kHolder);
    std::unique_lock<std::mutex> lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->held; });
  }
  void releaseWorker() {
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->changed.notify_all();
  }

 protected:
  std::shared_ptr<MessagingService::WebSocketSession> makeWebSocketSession() override {
    return std::make_shared<GatedSession>(gate_);
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
  };

  class GatedSession : public MessagingService::WebSocketSession {
   public:
    explicit GatedSession(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    void stop() override {
      if (id() == kHolder) {
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->held = true;
        gate_->changed.notify_all();
        gate_->changed.wait(lock, [&] { return gate_->open; });
      }
      WebSocketSession::stop();
    }

   private:
    const std::shared_ptr<Gate> gate_;
  };

  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace session_test
