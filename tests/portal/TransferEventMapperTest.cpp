// The routing of a transfer's event records by category and code to the mapper's hooks, overrides
// included.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/AppTransferProgressEvent.h"
#include "portal/TransferEventMapper.h"
#include "tests/support/ErrorOf.h"

namespace {

// Records the name of every leaf hook reached.
class RecordingMapper : public TransferEventMapper {
 public:
  // The entry point of these tests. dispatchByCategory picks the callable for the record's
  // category, and running it on this mapper leads through the inherited routing to one of the
  // hooks below.
  void handleEvent(EventPtr event) override { dispatchByCategory(event)(this, event); }
  void onProgress(EventPtr) override { hooks.push_back("onProgress"); }
  void onError(EventPtr) override { hooks.push_back("onError"); }
  void onMetadata(EventPtr) override { hooks.push_back("onMetadata"); }
  void onPreFile(RecordPtr) override { hooks.push_back("onPreFile"); }
  void onPreTransfer(RecordPtr) override { hooks.push_back("onPreTransfer"); }
  void onTransferFinished(RecordPtr) override { hooks.push_back("onTransferFinished"); }
  void onTransferStarted(RecordPtr) override { hooks.push_back("onTransferStarted"); }

  std::vector<std::string> hooks;
};

std::shared_ptr<AppTransferEvent> record(std::int32_t category, std::uint32_t code) {
  auto event = std::make_shared<AppTransferEvent>(TransferId("t1"), category);
  event->setCode(code);
  return event;
}

// Status and event records take a second step, by code, and those without a hook for their code
// end there without an exception. EVENT 6 and ERROR 6 share a code but reach different hooks, so
// the category has to be looked at first.
TEST(TransferEventMapper, RoutesEachRecordByCategoryThenCode) {
  struct Case {
    std::int32_t category;
    std::uint32_t code;
    const char* hook;  // nullptr: no hook
  };
  const Case cases[] = {
      {AppTransferEventIdentifier::STATUS, 1, "onTransferStarted"},
      {AppTransferEventIdentifier::STATUS, 2, nullptr},
      {AppTransferEventIdentifier::STATUS, 12, nullptr},
      {AppTransferEventIdentifier::STATUS, 0, nullptr},
      {AppTransferEventIdentifier::EVENT, 0, "onPreTransfer"},
      {AppTransferEventIdentifier::EVENT, 1, nullptr},
      {AppTransferEventIdentifier::EVENT, 2, "onPreFile"},
      {AppTransferEventIdentifier::EVENT, 5, nullptr},
      {AppTransferEventIdentifier::EVENT, 6, "onTransferFinished"},
      {AppTransferEventIdentifier::ERROR, 6, "onError"},
      {AppTransferEventIdentifier::METADATA, 1, "onMetadata"},
  };
  for (const Case& c : cases) {
    RecordingMapper mapper;
    mapper.handleEvent(record(c.category, c.code));
    const std::vector<std::string> expected = c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{};
    EXPECT_EQ(mapper.hooks, expected) << "category " << c.category << " code " << c.code;
  }

  // The progress record is constructed from an id alone and gets no code, so it is checked outside
  // the table.
  RecordingMapper mapper;
  mapper.handleEvent(std::make_shared<AppTransferProgressEvent>(TransferId("t1")));
  EXPECT_EQ(mapper.hooks, std::vector<std::string>{"onProgress"});
}

// These objects carry a routed category but are plain identifiers, not the record type that holds
// a code. The routing has to notice this at run time; treating them as AppTransferEvent would read
// a code that is not there.
TEST(TransferEventMapper, AStatusOrEventRecordOfAnotherKindReachesNoCodeHook) {
  RecordingMapper mapper;
  for (const std::int32_t category : {AppTransferEventIdentifier::STATUS, AppTransferEventIdentifier::EVENT})
    mapper.handleEvent(std::make_shared<AppTransferEventIdentifier>(TransferId("t1"), category));
  EXPECT_TRUE(mapper.hooks.empty());
}

// Values on both sides of the known categories are tried; -1 would slip past a check of the upper
// bound alone. One mapper serves all three, and its list stays empty, so the exception comes
// before any hook runs.
TEST(TransferEventMapper, AnUnknownCategoryThrowsWithItsName) {
  RecordingMapper mapper;
  for (const std::int32_t category : {7, -1, 5})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { mapper.handleEvent(record(category, 1)); }),
              "Cannot find the handler for event category: unknown_category");
  EXPECT_TRUE(mapper.hooks.empty());
}

// The tables call through the virtual hooks: a subclass's own onStatus replaces the routing by code.
TEST(TransferEventMapper, AnOverriddenRoutingHookIsWhatRuns) {
  // This replaces the middle step, not a leaf. Code 1 would lead to onTransferStarted, yet only
  // "own onStatus" is recorded. EVENT 6 still takes the inherited routing, so overriding one
  // category leaves the other as it was.
  class OwnStatus : public RecordingMapper {
   public:
    void onStatus(EventPtr) override { hooks.push_back("own onStatus"); }
  };
  OwnStatus mapper;
  mapper.handleEvent(record(AppTransferEventIdentifier::STATUS, 1));
  mapper.handleEvent(record(AppTransferEventIdentifier::EVENT, 6));
  EXPECT_EQ(mapper.hooks, (std::vector<std::string>{"own onStatus", "onTransferFinished"}));
}

}  // namespace
