// The transfer layer: every operation reaches the wrapped transfer once with the same arguments and
// comes back with its result, through one layer and through two; the listener forms go through the
// layer's own handler registration; handlers hold their layer weakly; the stack is released as a whole.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/TransferDecorator.h"
#include "engine/platform/sys_thread.h"
#include "sdk/ValidationException.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using client::TransferDecorator;
using client_test::Call;
using client_test::FakeTransfer;

namespace {

// Turns a bool into the words the fake uses for flags, both in its recorded arguments and in its
// scripted results.
std::string flag(bool on) { return on ? "true" : "false"; }

// Joins host names with line breaks, the form in which the fake records and scripts lists. The
// break is added once the text is non-empty, so an empty leading host leaves no trace: "" and "a"
// give "a".
std::string hosts(const std::vector<Plx::Server>& servers) {
  std::string text;
  for (const Plx::Server& server : servers) text += (text.empty() ? "" : "\n") + server.getHost();
  return text;
}

// Same joining rule as hosts(), for plain strings such as file paths.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "\n") + item;
  return text;
}

// One operation of the interface, reduced to text so that calls with different signatures fit one
// table and one comparison.
struct ForwardRow {
  // Used both as the key under which the result is scripted and as the name expected in the
  // recorded call, so it has to be spelled as the fake spells it.
  const char* operation;
  // Takes the interface type, so the same row runs on one layer or on two.
  std::function<std::string(Plx::Transfer&)> call;
  std::string arguments;  // as the fake records them
  std::string result;     // scripted in the fake and expected back ("" for no result)
};

// Builds the table of plain forwards. Getters turn their value into text, setters pass a value
// that the fake must record. The scripted results avoid what an unconnected call might return by
// chance where the type allows it, such as -1 for setLogDirectory or "true" for the flag getters.
std::vector<ForwardRow> forwardRows() {
  Plx::Server server;
  // The row for addServer captures this server by copy, because the local is gone by the time the
  // row runs.
  server.setHost("srv1.example");
  return {
      {"getVersion", [](Plx::Transfer& t) { return t.getVersion(); }, "", "1.1 build Fake"},
      {"setFileCryptConfig",
       [](Plx::Transfer& t) {
         // A setter has nothing to return, so its lambda gives an empty string, which equals the
         // row's empty result.
         t.setFileCryptConfig("{\"k\":1}");
         return std::string();
       },
       "{\"k\":1}", ""},
      {"getFileCryptConfig", [](Plx::Transfer& t) { return t.getFileCryptConfig(); }, "", "{\"c\":2}"},
      {"getTransferId", [](Plx::Transfer& t) { return t.getTransferId(); }, "", "id-42"},
      {"getCaCertificate", [](Plx::Transfer& t) { return t.getCaCertificate(); }, "", "PEM"},
      {"setCaCertificate",
       [](Plx::Transfer& t) {
         t.setCaCertificate("PEM2");
         return std::string();
       },
       "PEM2", ""},
      {"getUser", [](Plx::Transfer& t) { return t.getUser(); }, "", "alice"},
      {"setUser",
       [](Plx::Transfer& t) {
         t.setUser("bob");
         return std::string();
       },
       "bob", ""},
      {"getPassword", [](Plx::Transfer& t) { return t.getPassword(); }, "", "pw1"},
      {"setPassword",
       [](Plx::Transfer& t) {
         t.setPassword("pw2");
         return std::string();
       },
       "pw2", ""},
      {"addServer",
       [server](Plx::Transfer& t) {
         t.addServer(server);
         return std::string();
       },
       "srv1.example", ""},
      {"setServer",
       [](Plx::Transfer& t) {
         t.setServer("srv2");
         return std::string();
       },
       "srv2", ""},
      {"setServers",
       [](Plx::Transfer& t) {
         // Two names in a set order, so that a lost or swapped element changes the recorded text.
         t.setServers({"a", "b"});
         return std::string();
       },
       "a\nb", ""},
      {"clearServers",
       [](Plx::Transfer& t) {
         // Neither an argument nor a result, so the recorded name is all that this row checks.
         t.clearServers();
         return std::string();
       },
       "", ""},
      {"getServers", [](Plx::Transfer& t) { return hosts(t.getServers()); }, "", "s1\ns2"},
      {"getFiles", [](Plx::Transfer& t) { return joined(t.getFiles()); }, "", "/a\n/b c"},
      {"setFiles",
       [](Plx::Transfer& t) {
         t.setFiles({"/x", "/y"});
         return std::string();
       },
       "/x\n/y", ""},
      {"addFile",
       [](Plx::Transfer& t) {
         t.addFile("/z");
         return std::string();
       },
       "/z", ""},
      {"removeFile",
       [](Plx::Transfer& t) {
         t.removeFile("/z");
         return std::string();
       },
       "/z", ""},
      {"getServiceData", [](Plx::Transfer& t) { return t.getServiceData(); }, "", "sd"},
      {"getStorageConfig", [](Plx::Transfer& t) { return t.getStorageConfig(); }, "", "sc"},
      {"setServiceData",
       [](Plx::Transfer& t) {
         t.setServiceData("sd2");
         return std::string();
       },
       "sd2", ""},
      {"setStorageConfig",
       [](Plx::Transfer& t) {
         t.setStorageConfig("sc2");
         return std::string();
       },
       "sc2", ""},
      {"setMaxRestarts",
       [](Plx::Transfer& t) {
         t.setMaxRestarts(7);
         return std::string();
       },
       "7", ""},
      {"getMaxRestarts", [](Plx::Transfer& t) { return std::to_string(t.getMaxRestarts()); }, "", "9"},
      {"setBandwidthThrottle",
       [](Plx::Transfer& t) {
         // Larger than 32 bits can hold: cut to 32 bits it would be recorded as 2690588672. The
         // getter's 17179869184 is 2 to the power 34 and would come back as 0.
         t.setBandwidthThrottle(80000000000ull);
         return std::string();
       },
       "80000000000", ""},
      {"getBandwidthThrottle", [](Plx::Transfer& t) { return std::to_string(t.getBandwidthThrottle()); }, "",
       "17179869184"},
      {"setUdpCeiling",
       [](Plx::Transfer& t) {
         t.setUdpCeiling(5);
         return std::string();
       },
       "5", ""},
      {"getUdpCeiling", [](Plx::Transfer& t) { return std::to_string(t.getUdpCeiling()); }, "", "6"},
      {"setUdpFloor",
       [](Plx::Transfer& t) {
         t.setUdpFloor(3);
         return std::string();
       },
       "3", ""},
      {"getUdpFloor", [](Plx::Transfer& t) { return std::to_string(t.getUdpFloor()); }, "", "4"},
      {"isVerboseLogging", [](Plx::Transfer& t) { return flag(t.isVerboseLogging()); }, "", "true"},
      {"setVerboseLogging",
       [](Plx::Transfer& t) {
         t.setVerboseLogging(true);
         return std::string();
       },
       "true", ""},
      {"setLogFilePrefix",
       [](Plx::Transfer& t) {
         t.setLogFilePrefix("pre");
         return std::string();
       },
       "pre", ""},
      {"getLogFileName", [](Plx::Transfer& t) { return t.getLogFileName(); }, "", "pre-1"},
      {"setLogDirectory", [](Plx::Transfer& t) { return std::to_string(t.setLogDirectory("/logs")); }, "/logs", "-1"},
      {"getLogPath", [](Plx::Transfer& t) { return t.getLogPath(); }, "", "/logs"},
      {"setLogHandler",
       [](Plx::Transfer& t) {
         // The fake records no text for a function argument, so this row proves that the call
         // arrives, not which function it carried.
         t.setLogHandler([](const std::string&, const std::string&) {});
         return std::string();
       },
       "", ""},
      {"setLogSink",
       [](Plx::Transfer& t) {
         // A null sink has to be forwarded like any other value, since the layer keeps no sink of
         // its own to compare it with.
         t.setLogSink(nullptr);
         return std::string();
       },
       "", ""},
      {"setVerboseLogHandler",
       [](Plx::Transfer& t) {
         t.setVerboseLogHandler([](const std::string&, const std::string&) {});
         return std::string();
       },
       "", ""},
      {"setVerboseLogSink",
       [](Plx::Transfer& t) {
         t.setVerboseLogSink(nullptr);
         return std::string();
       },
       "", ""},
      {"setProperty",
       [](Plx::Transfer& t) {
         // Two arguments of one type are recorded in call order, so swapping them in the layer
         // would show as "v, k".
         t.setProperty("k", "v");
         return std::string();
       },
       "k, v", ""},
      {"getProperty", [](Plx::Transfer& t) { return t.getProperty("k"); }, "k", "v"},
      {"getState", [](Plx::Transfer& t) { return std::to_string(t.getState()); }, "", "0"},
      {"start", [](Plx::Transfer& t) { return std::to_string(t.start()); }, "", "0"},
      {"cancel", [](Plx::Transfer& t) { return std::to_string(t.cancel()); }, "", "0"},
      {"waitForCompletion",
       [](Plx::Transfer& t) {
         t.waitForCompletion();
         return std::string();
       },
       "", ""},
      {"getStatistics", [](Plx::Transfer& t) { return t.getStatistics().transferId; }, "", "stats-id"},
      {"getStatisticsWithFiles", [](Plx::Transfer& t) { return t.getStatisticsWithFiles().files.at(0).name; }, "",
       "f/1"},
      {"setStripTargetPrefix",
       [](Plx::Transfer& t) {
         t.setStripTargetPrefix("/base");
         return std::string();
       },
       "/base", ""},
      {"setProbeLb",
       [](Plx::Transfer& t) {
         // The other flag setters in the table pass true; passing false here would expose a layer
         // that forwarded a constant.
         t.setProbeLb(false);
         return std::string();
       },
       "false", ""},
      {"getProbeLb", [](Plx::Transfer& t) { return flag(t.getProbeLb()); }, "", "true"},
      {"getUdpUsePortRange", [](Plx::Transfer& t) { return flag(t.getUdpUsePortRange()); }, "", "true"},
      {"setUdpUsePortRange",
       [](Plx::Transfer& t) {
         t.setUdpUsePortRange(true);
         return std::string();
       },
       "true", ""},
      {"setSubfolder",
       [](Plx::Transfer& t) {
         t.setSubfolder("sub");
         return std::string();
       },
       "sub", ""},
      {"setTargetFileName",
       [](Plx::Transfer& t) {
         t.setTargetFileName("n.bin");
         return std::string();
       },
       "n.bin", ""},
      {"setHttpProxy",
       [](Plx::Transfer& t) {
         // Host and port are both strings, so the compiler would not notice an exchange, but the
         // recorded "proxy, 3128" does.
         t.setHttpProxy("proxy", "3128");
         return std::string();
       },
       "proxy, 3128", ""},
      {"getHttpProxy", [](Plx::Transfer& t) { return t.getHttpProxy(); }, "", "proxy:3128"},
      {"setServerSideEncryption",
       [](Plx::Transfer& t) {
         t.setServerSideEncryption(true);
         return std::string();
       },
       "true", ""},
      {"isServerSideEncryption", [](Plx::Transfer& t) { return flag(t.isServerSideEncryption()); }, "", "true"},
      {"setFileCompareCallback",
       [](Plx::Transfer& t) {
         // Recorded without arguments, as with the log handlers; what the callback decides is not
         // exercised here.
         t.setFileCompareCallback([](Plx::FileManifestEntry&, uint32_t) { return 1u; });
         return std::string();
       },
       "", ""},
      {"setFileFilterCallback",
       [](Plx::Transfer& t) {
         t.setFileFilterCallback([](const char*) { return 1; });
         return std::string();
       },
       "", ""},
      {"isGenerateManifest", [](Plx::Transfer& t) { return flag(t.isGenerateManifest()); }, "", "true"},
  };
}

// Runs each row through one layer and then through two. The count after the loops adds 8 to the 63
// rows, for the handler form and the listener form of the four registrations. The total is a
// literal, so adding an operation to the interface means adding a row and raising the total
// together.
TEST(TransferDecorator, EveryOperationReachesTheWrappedTransferOnceThroughOneOrTwoLayers) {
  for (int layers : {1, 2}) {
    for (const ForwardRow& row : forwardRows()) {
      SCOPED_TRACE(std::string(row.operation) + " through " + std::to_string(layers));
      // A new fake for each row, so its call list starts empty and can be compared as a whole.
      auto fake = std::make_shared<FakeTransfer>();
      // Results are scripted as text and the fake converts them to the return type: "9" comes back
      // as a number, "true" as a bool. Rows without a result script nothing.
      if (!row.result.empty()) fake->setResult(row.operation, row.result);
      Plx::TransferStatistics statistics;
      statistics.transferId = "stats-id";
      // The getStatisticsWithFiles row reads files.at(0), which would throw on an empty list.
      statistics.files.push_back(Plx::FileResult{"f/1", "SUCCESS", 1, 1, "F", 0});
      fake->setStatistics(statistics);
      std::shared_ptr<Plx::Transfer> top = std::make_shared<TransferDecorator>(fake);
      // The second layer wraps the first through the same interface and cannot tell it from a real
      // transfer.
      if (layers == 2) top = std::make_shared<TransferDecorator>(top);
      EXPECT_EQ(row.call(*top), row.result);
      // Comparing the whole list catches a second call, an extra query made by a layer and a
      // changed argument, not just a missing call.
      EXPECT_EQ(fake->calls(), (std::vector<Call>{{row.operation, row.arguments}}));
    }
  }
  // Every operation of the interface is in the table, the four registrations apart (tested below).
  EXPECT_EQ(forwardRows().size() + 8, 71u);
}

TEST(TransferDecorator, FailuresPassOutUnchanged) {
  auto fake = std::make_shared<FakeTransfer>();
  auto top = std::make_shared<TransferDecorator>(std::make_shared<TransferDecorator>(fake));
  // The fake throws this from its next start(), below both layers.
  fake->failNext("start", std::make_exception_ptr(Plx::ValidationException("files", "No files")));
  try {
    top->start();
    FAIL() << "no exception";
  } catch (const Plx::ValidationException& e) {
    EXPECT_STREQ(e.what(), "No files");
    // The property survives as well as the text, so the exception was not rebuilt as a base type
    // on its way through two layers.
    EXPECT_EQ(e.property, "files");
  }
  // A failed start is not tried again by a layer.
  EXPECT_EQ(fake->callCount("start"), 1);
  // A layer without a wrapped transfer is refused at construction, before a call could reach a
  // null pointer.
  EXPECT_THROW(TransferDecorator(nullptr), std::invalid_argument);
}

// A layer that counts its own step, as the recorder and publisher do theirs.
class CountingLayer : public TransferDecorator {
 public:
  using TransferDecorator::TransferDecorator;
  // Registers one combined handler with the wrapped transfer: layered() runs this layer's step
  // first and then the handler passed in. It holds the layer weakly, which is why the layer must
  // be owned by a shared_ptr when this is called.
  Plx::SubscriptionHandle addEventHandler(Plx::EventHandler handler) override {
    return getWrapped()->addEventHandler(layered(&CountingLayer::step, std::move(handler), log));
  }
  // Notes the message before it may throw, so a failing step is still counted.
  void step(const std::shared_ptr<Plx::TransferEvent>& event) {
    steps.push_back(event->getEventMessage());
    if (throwInStep) throw std::runtime_error("step broke");
  }
  std::vector<std::string> steps;
  bool throwInStep = false;
  // The logger handed to layered(); a failing step is reported under this name.
  LoggerPtr log = logger::get_logger("CountingLayer");
};

// Stores what it receives without a lock, so a test must drain the fake before it reads the lists.
struct PlainListener : Plx::TransferNotificationListener {
  void onNotification(const Plx::TransferNotification& n) override {
    kinds.push_back(n.kind());
    texts.push_back(n.getValue("event_type") + ":" + n.getValue("event_message"));
  }
  std::vector<int> kinds;
  std::vector<std::string> texts;
};

TEST(TransferDecorator, ListenerFormsGoThroughTheLayersOwnRegistration) {
  auto fake = std::make_shared<FakeTransfer>();
  auto layer = std::make_shared<CountingLayer>(fake);
  PlainListener listener;
  // The listener form ends in the virtual addEventHandler, so the CountingLayer's override puts
  // its step in front of the listener.
  layer->setEventCallback(&listener);
  // A null listener registers nothing and does not remove the one set before: the calls show one
  // event registration, and the listener still gets the event below.
  layer->setEventCallback(nullptr);
  layer->setProgressCallback(&listener);
  layer->setStateCallback(&listener);
  layer->setErrorCallback(&listener);
  EXPECT_EQ(
      fake->calls(),
      (std::vector<Call>{
          {"addEventHandler", ""}, {"addProgressHandler", ""}, {"addStateHandler", ""}, {"addErrorHandler", ""}}));
  fake->deliver(client_test::makeEvent(Plx::RESTART_EVENT, "again"));
  fake->drain();
  // The step saw the event, so the listener form did not go past the override straight to the
  // wrapped transfer.
  EXPECT_EQ(layer->steps, (std::vector<std::string>{"again"}));
  EXPECT_EQ(listener.kinds, (std::vector<int>{Plx::TRANSFER_NOTIFICATION_EVENT}));
  // The event type travels as text in the notification's values; RESTART_EVENT is 5.
  EXPECT_EQ(listener.texts, (std::vector<std::string>{"5:again"}));
}

TEST(TransferDecorator, HandlersHoldTheirLayerWeaklyAndTheOuterHandlerStillRuns) {
  auto fake = std::make_shared<FakeTransfer>();
  auto layer = std::make_shared<CountingLayer>(fake);
  std::atomic<int> outer{0};
  layer->addEventHandler([&](const std::shared_ptr<Plx::TransferEvent>&) { ++outer; });
  // The handler stays registered in the fake, so if it held the layer strongly, this would not
  // expire after the reset.
  std::weak_ptr<CountingLayer> watched = layer;
  layer.reset();
  EXPECT_TRUE(watched.expired()) << "the wrapped transfer's handler kept its layer alive";
  // Delivered after the layer is gone: its step can no longer run, but the caller's handler must
  // not be lost with it.
  fake->deliver(client_test::makeEvent(Plx::PRE_FILE_EVENT, "late"));
  fake->drain();
  EXPECT_EQ(outer.load(), 1);
}

TEST(TransferDecorator, AThrowingStepIsLoggedAndTheOuterHandlerRuns) {
  auto fake = std::make_shared<FakeTransfer>();
  auto layer = std::make_shared<CountingLayer>(fake);
  // The exception must stop at the layer that raised it and must not cut off the handler behind
  // it.
  layer->throwInStep = true;
  std::atomic<int> outer{0};
  layer->addEventHandler([&](const std::shared_ptr<Plx::TransferEvent>&) { ++outer; });
  LineCapture capture;
  fake->deliver(client_test::makeEvent(Plx::PRE_FILE_EVENT, "x"));
  fake->drain();
  EXPECT_EQ(outer.load(), 1);
  EXPECT_TRUE(capture.hasLineEndingWith("[CountingLayer-WARN] transfer layer step failed: step broke"));
  // Not owned by a shared_ptr, so no weak reference to it can be made; the registration fails with
  // a logic_error instead of storing a handler that could never reach the layer.
  CountingLayer unshared(std::make_shared<FakeTransfer>());
  EXPECT_THROW(unshared.addEventHandler(nullptr), std::logic_error);
}

TEST(TransferDecorator, ReleasingTheOutermostLayerReleasesTheStackEvenInsideAHandler) {
  {
    auto fake = std::make_shared<FakeTransfer>();
    std::weak_ptr<FakeTransfer> inner = fake;
    std::shared_ptr<Plx::Transfer> top = std::make_shared<TransferDecorator>(std::make_shared<TransferDecorator>(fake));
    // Leaves the stack as the one owner of the fake, so dropping the top layer has to free the
    // whole chain.
    fake.reset();
    top.reset();
    EXPECT_TRUE(inner.expired());
  }
  // The last owner lets go on the wrapped transfer's own delivery thread.
  auto fake = std::make_shared<FakeTransfer>();
  std::weak_ptr<FakeTransfer> inner = fake;
  // The fake holds the handler, the handler holds `holder`, that holds the layer, and the layer
  // holds the fake. This ring keeps itself alive until the handler runs and resets the layer from
  // inside its own delivery.
  auto holder = std::make_shared<std::shared_ptr<CountingLayer>>(std::make_shared<CountingLayer>(fake));
  (*holder)->addEventHandler([holder](const std::shared_ptr<Plx::TransferEvent>&) { holder->reset(); });
  fake->deliver(client_test::makeEvent(Plx::POST_TRANSFER_EVENT, "end"));
  // The test gives up its own reference too, and what is left goes when the handler lets the layer
  // go. Which of the two happens first depends on the threads.
  fake.reset();
  // The release takes place on another thread at a time the test does not control, hence the
  // polling.
  EXPECT_TRUE(pollUntil([&] { return inner.expired(); }));
}

// The same layers over a real library object, to show that the forwarding holds outside the fake
// too.
TEST(TransferDecorator, OverTheLibrarysDownload) {
  // The library's transfer is created and used on this thread, so the thread is registered before
  // the download exists.
  ASSERT_GE(sys_thread_register(), 0);
  auto download = std::make_shared<Plx::Download>();
  auto top = std::make_shared<TransferDecorator>(std::make_shared<TransferDecorator>(download));
  EXPECT_EQ(top->getTransferId(), download->getTransferId());
  EXPECT_FALSE(top->isGenerateManifest());
  // Set through two layers and read back both through them and from the download itself, so the
  // value is known to sit in the wrapped object and not in a layer.
  top->setProperty("com.tessarin.interactivetransfer.engine.generate_manifest", "true");
  EXPECT_TRUE(top->isGenerateManifest());
  EXPECT_EQ(download->getProperty("com.tessarin.interactivetransfer.engine.generate_manifest"), "true");
  std::atomic<int> errors{0};
  top->addErrorHandler([&](const std::shared_ptr<Plx::TransferError>& e) {
    if (e->getErrorType() == Plx::INVALID_TRANSFERCONFIG_PROPERTY) ++errors;
  });
  // The failed validation shows twice: as an exception on this thread and as a notification to the
  // handler, which can come later and is therefore polled for.
  EXPECT_THROW(top->start(), Plx::ValidationException);  // no servers, no files
  EXPECT_TRUE(pollUntil([&] { return errors.load() == 1; }));
  EXPECT_EQ(top->getState(), Plx::IDLE);
  // The layers and the download go while the thread is still registered; unregistering first would
  // leave their destruction to an unregistered thread.
  top.reset();
  download.reset();
  sys_thread_unregister();
}

}  // namespace
