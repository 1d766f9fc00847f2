#pragma once
// An IApiTransferAdapter of the portal tests: keeps every message sent to the page (and notes
// "page:<context>" in the journal, when given).

#include <mutex>
#include <vector>

#include "portal/IApiTransferAdapter.h"
#include "tests/support/EventJournal.h"

class RecordingApiTransferAdapter : public IApiTransferAdapter {
 public:
  explicit RecordingApiTransferAdapter(EventJournal* journal = nullptr) : journal_(journal) {}

  void setApiEventHandler(ApiEventHandler*) override {}
  void removeApiEventHandler() override {}
  void sendResponse(const MessagingService::SessionMessage& message) override {
    if (journal_) journal_->add("page:" + message.context);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(message);
  }

  std::vector<MessagingService::SessionMessage> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  EventJournal* const journal_;
  mutable std::mutex mutex_;
  std::vector<MessagingService::SessionMessage> sent_;
};
