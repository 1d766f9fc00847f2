/*
 * Checks how notifications handed to a transfer reach its subscribers, both handler functions and
 * plain listener objects. Each test subscribes on a ProbeDownload, pushes notifications through
 * impl().deliver() and then lets the inner scope end. Destroying the transfer runs what is still
 * queued, so the recorded data is complete only after that scope. The recording variables are
 * declared outside it because they must outlive the transfer that writes to them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/Transfer.h"

namespace {

// A download whose implementation the test can reach, to deliver notifications as the run does.
class ProbeDownload : public Plx::Transfer {
 public:
  ProbeDownload() : Plx::Transfer(std::make_unique<Plx::DownloadImpl>()) {}
  using Plx::Transfer::impl;
};

// Keeps the number of properties instead of their contents, plus the calling thread. The mutex
// covers the writes in onNotification; the test reads seen without it, after the transfer is gone.
class RecordingListener : public Plx::TransferNotificationListener {
 public:
  void onNotification(const Plx::TransferNotification& n) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({n.kind(), n.name(), n.properties().size(), std::this_thread::get_id()});
  }
  struct Seen {
    int kind;
    std::string name;
    std::size_t properties;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST(TransferSubscriptions, HandlersShareOneObjectInSubscriptionOrderOffTheCallersThread) {
  std::vector<std::string> order;
  std::vector<const void*> objects;
  std::thread::id deliveryThread;
  {
    ProbeDownload transfer;
    // The handlers write to the captured variables without a lock, which works only because the
    // test thread reads them after the transfer is destroyed.
    const auto first = transfer.addEventHandler([&](const std::shared_ptr<Plx::TransferEvent>& e) {
      order.push_back("first " + e->getEventMessage());
      objects.push_back(e.get());
      deliveryThread = std::this_thread::get_id();
    });
    const auto second = transfer.addEventHandler([&](const std::shared_ptr<Plx::TransferEvent>& e) {
      order.push_back("second " + e->getEventMessage());
      objects.push_back(e.get());
    });
    const auto progress = transfer.addProgressHandler([&](const std::shared_ptr<Plx::TransferProgress>& p) {
      order.push_back("progress " + std::to_string(p->getPercentComplete()));
    });
    EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_EVENT, first.key);
    EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_PROGRESS, progress.key);
    // Ids rise across kinds: the progress subscription gets a higher id than both event
    // subscriptions, not a numbering of its own.
    EXPECT_LT(first.id, second.id);
    EXPECT_LT(second.id, progress.id);

    const std::string id = transfer.getTransferId();
    transfer.impl().deliver(std::make_shared<Plx::TransferEvent>(Plx::PRE_FILE_EVENT, id,
                                                                 std::map<std::string, std::string>{}, "a"));
    transfer.impl().deliver(std::make_shared<Plx::TransferProgress>(id, 1, 2, 50, 0, 0));
    transfer.impl().deliver(std::make_shared<Plx::TransferEvent>(Plx::PRE_FILE_EVENT, id,
                                                                 std::map<std::string, std::string>{}, "b"));
    transfer.impl().deliver(std::make_shared<Plx::TransferError>(Plx::UNKNOWN_ERROR, id, "nobody listens"));
  }  // destroying the transfer runs what is queued
  EXPECT_EQ((std::vector<std::string>{"first a", "second a", "progress 50", "first b", "second b"}), order);
  // Two events times two event handlers; the progress handler records no pointer. Entries 0 and 1
  // both come from event "a", so they must be the same object.
  ASSERT_EQ(4u, objects.size());
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_NE(std::this_thread::get_id(), deliveryThread);
}

TEST(TransferSubscriptions, ListenersGetPlainCopiesOfTheirKind) {
  RecordingListener events, states, replaced, errors;
  {
    ProbeDownload transfer;
    transfer.setEventCallback(&replaced);
    transfer.setEventCallback(&events);  // replaces the pointer and adds a second internal handler
    transfer.setStateCallback(&states);
    transfer.setErrorCallback(&errors);
    // Passing null after a listener was set turns delivery off again, so the error delivered below
    // must not reach the errors listener.
    transfer.setErrorCallback(nullptr);
    transfer.setProgressCallback(nullptr);
    const std::string id = transfer.getTransferId();
    transfer.impl().deliver(std::make_shared<Plx::TransferEvent>(
        Plx::POST_TRANSFER_EVENT, id, std::map<std::string, std::string>{{"status", "SUCCESS"}}, "SUCCESS"));
    transfer.impl().deliver(std::make_shared<Plx::TransferStateEvent>(Plx::COMPLETED, id));
    transfer.impl().deliver(std::make_shared<Plx::TransferError>(Plx::UNKNOWN_ERROR, id, "x"));
    transfer.impl().deliver(std::make_shared<Plx::TransferProgress>(id, 1, 2, 50, 0, 0));
  }
  ASSERT_EQ(2u, events.seen.size());  // two subscriptions, both to the current listener
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_EVENT, events.seen[0].kind);
  // The map passed in held only "status"; the listener sees two properties more than that.
  EXPECT_EQ(3u, events.seen[0].properties);
  EXPECT_TRUE(replaced.seen.empty());
  ASSERT_EQ(1u, states.seen.size());
  EXPECT_EQ(Plx::TRANSFER_NOTIFICATION_STATE, states.seen[0].kind);
  EXPECT_TRUE(errors.seen.empty());
}

}  // namespace
