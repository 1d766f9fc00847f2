// The API transfer adapter among the real provider, notifier, delegator and detectors (AdapterRig):
// the page's transfer requests and their checks, the user's answers, command results, cancels,
// bandwidth, file sizes, metadata, dialogs, the page's engine properties, stopping, and what reaches
// the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/IHttpClientAdapter.h"
#include "portal/ApiTransferEventHandler.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/portal/AdapterRig.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"

using namespace adapter_test;
using MessagingService::SessionMessage;
using Answer = ScriptedCmdChannel::Answer;

namespace {

constexpr const char* kCreate = CommandNames::CREATE_TRANSFER;
constexpr const char* kStart = CommandNames::START_TRANSFER;
constexpr const char* kCancel = CommandNames::CANCEL_TRANSFER;
constexpr const char* kBandwidth = CommandNames::SET_BANDWIDTH;
constexpr const char* kSuccess = "{\"error\":null,\"status\":\"success\"}\n";

// A rig whose transfer client answers every command "ok".
struct Rig : AdapterRig {
  explicit Rig(bool secure = true) : AdapterRig(secure) {
    for (const char* name : {kCreate, kStart, kCancel, kBandwidth}) channel.setDefault(name, Answer::Ok);
  }
  // The replies after the first `before`, once `count` of them came.
  std::vector<messaging::message> next(std::size_t before, std::size_t count) {
    EXPECT_TRUE(page->waitForReplies(before + count)) << "waiting for " << count << " after " << before;
    auto all = page->replies();
    return std::vector<messaging::message>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                           all.end());
  }
  // A request whose reply shows that everything the page sent before was handled.
  void drain() {
    const std::size_t before = page->replies().size();
    ASSERT_TRUE(page->send("setbandwidth", "not json", "drain", "drain"));
    ASSERT_TRUE(page->waitForReplies(before + 1));
  }
  // A browser transfer of the originator in the session, as the generator registers it.
  void registerTransfer(const std::string& id, const std::string& originator, const std::string& session) {
    auto request = std::make_shared<ApiTransferRequest>(originator, session, "{}", settings);
    delegator.addHandler(id, std::make_shared<ApiTransferEventHandler>(request));
  }
};

std::string member(const messaging::message& m, const char* key) { return parsed(m.content)[key].asString(); }

// A warning event of the request checks with that error code.
void expectWarning(const messaging::message& m, const std::string& code, const std::string& property = "") {
  EXPECT_EQ(m.type, "event");
  EXPECT_EQ(m.context, "cte_plugin_warn");
  EXPECT_EQ(member(m, "errorCode"), code);
  if (!property.empty()) {
    EXPECT_EQ(member(m, "propertyName"), property);
  }
}
void expectFailure(const messaging::message& m) {
  EXPECT_EQ(m.type, "event");
  EXPECT_EQ(m.context, "cte_plugin_postTransfer");
}
void expectSuccess(const messaging::message& m, const std::string& context, const std::string& messageId = "m-1") {
  EXPECT_EQ(m.type, "response");
  EXPECT_EQ(m.context, context);
  EXPECT_EQ(m.messageid, messageId);
  EXPECT_EQ(m.content, kSuccess);
}

// Holds every PUT until released, then answers 200.
struct HeldHttp : IHttpClientAdapter {
  void getAsync(const RestRequest&, RestCallback) override {}
  std::shared_ptr<RestResponse> get(const RestRequest&) override { return std::make_shared<RestResponse>(); }
  std::shared_ptr<RestResponse> post(const RestRequest&) override { return std::make_shared<RestResponse>(); }
  void postAsync(const RestRequest&, RestCallback) override {}
  std::shared_ptr<RestResponse> del(const RestRequest&) override { return std::make_shared<RestResponse>(); }
  std::shared_ptr<RestResponse> put(const RestRequest&) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    events.push_back("put returned");
    auto response = std::make_shared<RestResponse>();
    response->setStatusCode(200);
    return response;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool waitInside(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= count; });
  }
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  std::vector<std::string> events;
};

std::string metadataRequest(const std::string& path) {
  return R"({"portalurl":"acme","endpoint":"meta/x","token":"t","filelist":[{"path":")" + path +
         R"(","data":{"type":"RAW","offset":0,"length":4}}]})";
}

}  // namespace

// An upload of files the user chose goes straight to "create_transfer" and "start_transfer"; the page
// gets one reply, the success, and no acknowledgement before it.
TEST(ApiTransferAdapter, AChosenUploadIsCreatedWithoutAcknowledgement) {
  Rig r;
  const std::string a = r.file("a.txt");
  r.choose({a});
  ASSERT_TRUE(r.page->send("upload", session_test::text(Rig::upload({a})), "page-1", "m-7"));
  const auto replies = r.next(0, 1);
  ASSERT_EQ(replies.size(), 1u);
  expectSuccess(replies[0], "upload", "m-7");
  ASSERT_EQ(r.sent(kCreate).size(), 1u);
  ASSERT_EQ(r.sent(kStart).size(), 1u);
  const Json::Value document = parsed(r.sent(kCreate)[0]->getPayload());
  EXPECT_EQ(document["transferType"], "API");
  EXPECT_EQ(document["progressThrottle"], "3");
  EXPECT_EQ(document["originator"], "page-1");
  EXPECT_EQ(document["session"], "sess-1");
  EXPECT_EQ(document["transferConfig"][engine("files")], a + "\n");
  EXPECT_EQ(r.ui->warnings.size(), 0u);
}

// Downloads that end before any check of the user: a missing, empty or relative destination, or one
// of more than one line, gets its warning and the failure event, no acknowledgement, no prompt.
TEST(ApiTransferAdapter, DownloadsWithoutAUsableDestinationAreRefused) {
  Rig r;
  const std::string downloads = r.folder.file("Downloads");
  const struct {
    const char* name;
    Json::Value destination;  // null: no member
    const char* code;
  } cases[] = {
      {"no member", Json::Value(), "PropertyException-NO_DESTINATION_DIRECTORY"},
      {"empty", "", "PropertyException-NO_DESTINATION_DIRECTORY"},
      {"not a text", 5, "PropertyException-NO_DESTINATION_DIRECTORY"},
      {"bare folder name", "downloads", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"dot slash", "./in", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"line feed at the end", downloads + "\n", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"line feed first", "\n" + downloads, "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"two lines", downloads + "\n/tmp", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"carriage return at the end", downloads + "\r", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"carriage return inside", r.folder.path() + "/Down\rloads", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
      {"CR LF", downloads + "\r\n", "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"},
  };
  for (const auto& c : cases) {
    Json::Value content = Rig::download(downloads);
    if (c.destination.isNull())
      content.removeMember(engine("destination_dir"));
    else
      content[engine("destination_dir")] = c.destination;
    const std::size_t before = r.page->replies().size();
    ASSERT_TRUE(r.page->send("download", session_test::text(content))) << c.name;
    const auto replies = r.next(before, 2);
    ASSERT_EQ(replies.size(), 2u) << c.name;
    expectWarning(replies[0], c.code, engine("destination_dir"));
    expectFailure(replies[1]);
  }
  r.drain();
  EXPECT_TRUE(r.sent(kCreate).empty());
  EXPECT_EQ(r.ui->warnings.size(), 0u);
}

// A download into a folder no whitelist entry covers: acknowledgement, warning event, the user asked
// (user command 3); after "yes" it is created, and the next download there passes without a question.
TEST(ApiTransferAdapter, AnUnlistedFolderIsAskedForAndApproved) {
  Rig r;
  const std::string media = r.folder.file("media");
  std::filesystem::create_directories(media);
  ASSERT_TRUE(r.page->send("download", session_test::text(Rig::download(media)), "page-1", "m-1"));
  auto replies = r.next(0, 2);
  ASSERT_EQ(replies.size(), 2u);
  expectSuccess(replies[0], "download");
  expectWarning(replies[1], "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND", engine("destination_dir"));
  ASSERT_TRUE(r.ui->warnings.waitFor(1));
  const UserCommandMessage warning = r.ui->warnings.values()[0];
  EXPECT_EQ(warning.getUserCommandType(), SHOW_FOLDER_INJECTION_WARNING);
  EXPECT_EQ(warning.getValue(UserCommandKeys::FILE_LIST_KEY), "[\"" + media + "\"]\n");
  EXPECT_EQ(warning.getValue(UserCommandKeys::ORIGINATOR_KEY), "page-1");
  EXPECT_EQ(warning.getValue(UserCommandKeys::SESSION_KEY), "sess-1");
  EXPECT_TRUE(r.sent(kCreate).empty());

  ASSERT_TRUE(r.ui->answer("yes"));
  replies = r.next(2, 1);
  expectSuccess(replies.at(0), "download");
  ASSERT_EQ(r.sent(kCreate).size(), 1u);
  EXPECT_EQ(parsed(r.sent(kCreate)[0]->getPayload())["transferConfig"][engine("destination_dir")], media);

  ASSERT_TRUE(r.page->send("download", session_test::text(Rig::download(media + "/sub")), "page-1", "m-2"));
  replies = r.next(3, 1);
  expectSuccess(replies.at(0), "download", "m-2");
  EXPECT_EQ(r.sent(kCreate).size(), 2u);
  EXPECT_EQ(r.ui->warnings.size(), 1u);
}

// Keeps the notifier's delivery thread in a handler of its own, as another module's long call there
// does (a watched folder's poll of the portal), until it goes.
class BusyNotifier {
 public:
  explicit BusyNotifier(IEventNotifier& notifier) : notifier_(notifier) {
    subscription_ = notifier_.subscribe(UNUSED_20, [this](UserCommandMessage&) {
      inside_.open();
      release_.wait();
    });
    notifier_.publish(UserCommandMessage(UNUSED_20));
    inside_.wait();
  }
  ~BusyNotifier() {
    release_.open();
    notifier_.unsubscribe(subscription_);
  }

 private:
  IEventNotifier& notifier_;
  SubscriptionId subscription_;
  Latch inside_, release_;
};

// The user's choice in the file or the folder dialog admits the page's next transfer of it at once,
// whatever holds the notifier's thread: the user interface answers the page with the chosen paths and
// then publishes the choice ("File selection result", "Folder selection result"), whose delivery waits
// behind the busy thread; the upload of the chosen file, the download into the chosen folder, is
// created without a question.
TEST(ApiTransferAdapter, TheUsersChoiceAdmitsTheNextTransferWhileTheNotifierIsBusy) {
  struct Case {
    const char* dialog;
    const char* transfer;
  };
  for (const Case& c : {Case{"fileselect", "upload"}, Case{"folderselect", "download"}}) {
    SCOPED_TRACE(c.dialog);
    const bool files = std::string(c.dialog) == "fileselect";
    Rig r;
    const std::string chosen = files ? r.file("a.txt") : r.folder.file("media");
    if (!files) std::filesystem::create_directories(chosen);
    const BusyNotifier busy(r.notifier);

    ASSERT_TRUE(r.page->send(c.dialog, "{}", "page-1", "m-1"));
    ASSERT_TRUE(r.ui->dialogs.waitFor(1));
    const SessionMessage request = r.ui->dialogs.values()[0];
    FileSelectResult result;
    result.fileList = {chosen};
    result.dialogResult = 1;
    const MessageFormatter formatter;
    r.ui->sendResponse(files ? formatter.formatFileListRespMsg(request, result)
                             : formatter.formatDestFolderRespMsg(request, result));
    UserCommandMessage selection(files ? FILE_SELECTION_RESULT : FOLDER_SELECTION_RESULT);
    selection.setValue(UserCommandKeys::ORIGINATOR_KEY, "page-1");
    selection.setValue(UserCommandKeys::FILE_LIST_KEY, JsonValueHelper::compactText(JsonValueHelper::toJsonArray({chosen})));
    r.notifier.publish(selection);

    ASSERT_TRUE(r.page->waitForReplies(1));
    const Json::Value transfer = files ? Rig::upload({chosen}) : Rig::download(chosen);
    ASSERT_TRUE(r.page->send(c.transfer, session_test::text(transfer), "page-1", "m-2"));
    // The page's requests are handled in order: once this one is answered, so is the transfer.
    ASSERT_TRUE(r.page->send("setbandwidth", "not json", "drain", "drain"));
    ASSERT_TRUE(pollUntil([&] { return r.page->contexts().back() == "setbandwidth"; }));
    EXPECT_EQ(r.page->contexts(), (std::vector<std::string>{c.dialog, c.transfer, "setbandwidth"}));
    EXPECT_EQ(r.sent(kCreate).size(), 1u);
  }
}

// Only the user's choice in a dialog answer admits a transfer: a "response" in "fileselect" or
// "folderselect" with "resultCode" "ok", for the page that asked. Every other answer that lists the
// paths leaves the transfer to the user's question.
TEST(ApiTransferAdapter, OnlyAChoiceInTheDialogsAnswerAdmitsATransfer) {
  struct Case {
    const char* name;
    const char* type;
    const char* context;
    const char* code;
    const char* originator;
    bool admitted;
  };
  const Case cases[] = {
      {"the file choice", "response", "fileselect", "ok", "page-1", true},
      {"the folder choice", "response", "folderselect", "ok", "page-1", true},
      {"a cancelled file dialog", "response", "fileselect", "cancel", "page-1", false},
      {"a failed file dialog", "response", "fileselect", "fail", "page-1", false},
      {"a cancelled folder dialog", "response", "folderselect", "cancel", "page-1", false},
      {"another page's choice", "response", "fileselect", "ok", "page-2", false},
      {"another dialog's answer", "response", "openfileselect", "ok", "page-1", false},
      {"an event", "event", "fileselect", "ok", "page-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const bool folders = std::string(c.context) == "folderselect";
    const std::string chosen = folders ? r.folder.file("media") : r.file("a.txt");
    if (folders) std::filesystem::create_directories(chosen);
    Json::Value entry(Json::objectValue);
    entry["path"] = chosen;
    Json::Value content(Json::objectValue);
    content[folders ? "folderlist" : "filelist"].append(entry);
    content["resultCode"] = c.code;
    SessionMessage answer;
    answer.session = "sess-1";
    answer.originator = c.originator;
    answer.messageid = "m-1";
    answer.type = c.type;
    answer.context = c.context;
    answer.content = JsonValueHelper::compactText(content);
    r.ui->sendResponse(answer);

    const Json::Value transfer = folders ? Rig::download(chosen) : Rig::upload({chosen});
    ASSERT_TRUE(r.page->send(folders ? "download" : "upload", session_test::text(transfer), "page-1", "m-2"));
    ASSERT_TRUE(r.page->send("setbandwidth", "not json", "drain", "drain"));
    ASSERT_TRUE(pollUntil([&] { return r.page->contexts().back() == "setbandwidth"; }));
    const auto contexts = r.page->contexts();
    EXPECT_EQ(std::count(contexts.begin(), contexts.end(), "cte_plugin_warn"), c.admitted ? 0 : 1);
    EXPECT_EQ(r.sent(kCreate).size(), c.admitted ? 1u : 0u);
  }
}

// Any answer but "yes" ends the request with the failure event and the warning line naming the paths.
TEST(ApiTransferAdapter, ARejectedWarningEndsWithTheFailureEvent) {
  for (const std::string answer : {"no", "cancel", ""}) {
    Rig r;
    LineCapture capture;
    const std::string unchosen = r.file("b.txt");
    ASSERT_TRUE(r.page->send("upload", session_test::text(Rig::upload({unchosen}))));
    auto replies = r.next(0, 2);
    expectSuccess(replies.at(0), "upload");
    expectWarning(replies.at(1), "PropertyException-INJECTED_FILE_ENTRIES_FOUND", engine("files"));
    ASSERT_TRUE(r.ui->answer(answer));
    replies = r.next(2, 1);
    expectFailure(replies.at(0));
    EXPECT_TRUE(capture.hasLineContaining("Transfer page-1 was cancelled because the user rejected the following the "
                                          "following files or folders: [\"" + unchosen + "\"]"))
        << answer;
    EXPECT_TRUE(r.sent(kCreate).empty()) << answer;
  }
}

// "filemetadata" for files the user did not choose, or whose paths cannot be read: acknowledged, then
// "fail" with "File injection detected"; for chosen files the metadata goes to the portal.
TEST(ApiTransferAdapter, MetadataOnlyOfChosenFiles) {
  Rig r;
  HeldHttp http;
  http.release();
  ServiceContainer::registerInstance<IHttpClientAdapter>(&http);
  const std::string chosen = r.file("c.bin");
  const std::string other = r.file("d.bin");
  r.choose({chosen});
  const struct {
    std::string content;
    const char* status;
  } cases[] = {
      {metadataRequest(other), "fail"},
      {"{\"filelist\": [", "fail"},
      {"{\"filelist\": [{\"path\": 7}]}", "fail"},
      {metadataRequest(chosen), "success"},
  };
  for (const auto& c : cases) {
    const std::size_t before = r.page->replies().size();
    ASSERT_TRUE(r.page->send("filemetadata", c.content));
    const auto replies = r.next(before, 2);
    ASSERT_EQ(replies.size(), 2u) << c.content;
    expectSuccess(replies[0], "filemetadata");
    EXPECT_EQ(replies[1].context, "filemetadataresult") << c.content;
    EXPECT_EQ(member(replies[1], "status"), c.status) << c.content;
    if (std::string(c.status) == "fail") {
      EXPECT_EQ(parsed(replies[1].content)["error"]["message"], "File injection detected") << c.content;
    }
  }
  EXPECT_EQ(http.inside, 1);
}

// A command the client answers "error" is reported to the page in the request's context.
TEST(ApiTransferAdapter, AFailedCreationIsReportedToThePage) {
  Rig r;
  r.channel.script(kCreate, {Answer::Error});
  const std::string a = r.file("a.txt");
  r.choose({a});
  ASSERT_TRUE(r.page->send("upload", session_test::text(Rig::upload({a})), "page-1", "m-3"));
  const auto replies = r.next(0, 1);
  EXPECT_EQ(replies.at(0).type, "response");
  EXPECT_EQ(replies.at(0).context, "upload");
  EXPECT_EQ(replies.at(0).messageid, "m-3");
  EXPECT_EQ(member(replies.at(0), "status"), "fail");
  EXPECT_EQ(parsed(replies.at(0).content)["error"]["message"], "Error occurred processing command: create_transfer");
  EXPECT_TRUE(r.sent(kStart).empty());
}

// A session time-out cancels the transfers of its originators: every piece before a comma, the last
// only when not empty, each once, in ascending order; a payload without the keys cancels nothing.
TEST(ApiTransferAdapter, ASessionTimeoutCancelsEachOriginatorOnce) {
  Rig r;
  for (const std::string originator : {"", "a", "b", "c"}) r.registerTransfer("T-" + originator, originator, "sess-9");
  UserCommandMessage partial(SESSION_TIMEOUT);
  partial.setValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY, "sess-9");
  r.notifier.publish(partial);
  UserCommandMessage timeout(SESSION_TIMEOUT);
  timeout.setValue(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY, ",a,,b,a,");
  timeout.setValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY, "sess-9");
  r.notifier.publish(timeout);
  r.settle();
  std::vector<std::string> cancelled;
  for (const auto& request : r.sent(kCancel)) cancelled.push_back(parsed(request->getPayload())["transferId"].asString());
  EXPECT_EQ(cancelled, (std::vector<std::string>{"T-", "T-a", "T-b"}));
  EXPECT_EQ(ApiTransferAdapter::splitOriginatorSet("a,b"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(ApiTransferAdapter::splitOriginatorSet(""), std::set<std::string>{});
}

// "canceltransfer" of the page's own transfer sends "cancel_transfer" and relays the answer; one of an
// originator without a transfer sends nothing and gets no reply.
TEST(ApiTransferAdapter, CancelOnlyThePagesOwnTransfer) {
  Rig r;
  r.registerTransfer("T-1", "page-1", "sess-1");
  ASSERT_TRUE(r.page->send("canceltransfer", "{}", "page-2", "m-1"));
  r.drain();
  EXPECT_TRUE(r.sent(kCancel).empty());
  ASSERT_TRUE(r.page->send("canceltransfer", "{}", "page-1", "m-2"));
  const auto replies = r.next(1, 1);
  ASSERT_EQ(r.sent(kCancel).size(), 1u);
  EXPECT_EQ(parsed(r.sent(kCancel)[0]->getPayload())["transferId"], "T-1");
  EXPECT_EQ(replies.at(0).content, kSuccess);
  EXPECT_EQ(replies.at(0).originator, "page-1");
}

// "setbandwidth": a number goes as its decimal text without "content"; content that is no JSON object,
// or a bandwidth that is an object or array, is answered "Bandwidth is invalid".
TEST(ApiTransferAdapter, Bandwidth) {
  Rig r;
  r.registerTransfer("T-1", "page-1", "sess-1");
  const struct {
    const char* content;
    const char* sent;  // null: refused
  } cases[] = {
      {R"({"bandwidth": 5000})", "5000"},
      {R"({"bandwidth": "700"})", "700"},
      {R"({"other": 1})", ""},
      {"not json", nullptr},
      {"[5000]", nullptr},
      {R"({"bandwidth": {"rate": 1}})", nullptr},
      {R"({"bandwidth": [1]})", nullptr},
  };
  std::size_t commands = 0;
  for (const auto& c : cases) {
    const std::size_t before = r.page->replies().size();
    ASSERT_TRUE(r.page->send("setbandwidth", c.content, "page-1", "m-5"));
    const auto replies = r.next(before, 1);
    if (!c.sent) {
      EXPECT_EQ(member(replies.at(0), "status"), "fail") << c.content;
      EXPECT_EQ(parsed(replies.at(0).content)["error"]["message"], "Bandwidth is invalid") << c.content;
      continue;
    }
    ASSERT_EQ(r.sent(kBandwidth).size(), ++commands) << c.content;
    const Json::Value payload = parsed(r.sent(kBandwidth).back()->getPayload());
    EXPECT_EQ(payload["bandwidth"], c.sent) << c.content;
    EXPECT_EQ(payload["transferId"], "T-1") << c.content;
    EXPECT_FALSE(payload.isMember("content")) << c.content;
    expectSuccess(replies.at(0), "setbandwidth", "m-5");
  }
}

// Dialog requests reach the user interface only while it listens; its default reply reaches the page.
TEST(ApiTransferAdapter, DialogRequestsAndTheUserInterface) {
  Rig r;
  r.adapter->removeApiEventHandler();
  ASSERT_TRUE(r.page->send("fileselect", "{}"));
  r.drain();
  EXPECT_EQ(r.ui->dialogs.size(), 0u);
  r.adapter->setApiEventHandler(r.ui.get());
  const std::vector<std::string> contexts = {"fileselect",     "folderselect",          "openfileselect", "openfolderselect",
                                             "opendragbubble", "openfileselectbubble", "openfolder"};
  for (const auto& context : contexts) ASSERT_TRUE(r.page->send(context, "{}", "page-1", context));
  ASSERT_TRUE(r.ui->dialogs.waitFor(contexts.size()));
  for (std::size_t i = 0; i < contexts.size(); ++i) EXPECT_EQ(r.ui->dialogs.values()[i].context, contexts[i]);

  const std::size_t before = r.page->replies().size();
  SessionMessage answer = r.ui->dialogs.values()[0];
  answer.type = "response";
  r.ui->ApiEventHandler::sendResponse(answer);
  EXPECT_EQ(r.next(before, 1).at(0).context, "fileselect");
}

// "triggerappupgrade" is acknowledged and asks the desktop application to upgrade (user command 19).
TEST(ApiTransferAdapter, TriggerAppUpgrade) {
  Rig r;
  Collector<UserCommandMessage> upgrades;
  const auto subscription = r.notifier.subscribe(REQUEST_APP_UPGRADE, [&](UserCommandMessage& m) { upgrades.add(m); });
  ASSERT_TRUE(r.page->send("triggerappupgrade", "{}"));
  expectSuccess(r.next(0, 1).at(0), "triggerappupgrade");
  EXPECT_TRUE(upgrades.waitFor(1));
  r.notifier.unsubscribe(subscription);
}

// After stop no context remains subscribed, "filesdeletedevent" of the secure variant included.
TEST(ApiTransferAdapter, NothingStaysSubscribedAfterStop) {
  const std::vector<std::string> contexts = {"fileselect",     "folderselect",     "upload",         "download",
                                             "setbandwidth",   "canceltransfer",   "openfileselect", "openfolderselect",
                                             "opendragbubble", "openfileselectbubble", "getfilesize", "openfolder",
                                             "filemetadata",   "triggerappupgrade"};
  for (const bool secure : {false, true}) {
    AdapterRig rig(secure);
    FakeSessionMessaging messaging;
    ServiceContainer::registerInstance<ISessionMessaging>(&messaging);
    std::unique_ptr<ApiTransferAdapter> adapter;
    if (secure)
      adapter = std::make_unique<ApiTransferAdapterSecure>();
    else
      adapter = std::make_unique<ApiTransferAdapter>();
    adapter->start();
    for (const auto& context : contexts) EXPECT_TRUE(messaging.subscribed(context)) << context;
    EXPECT_EQ(messaging.subscribed("filesdeletedevent"), secure);
    adapter->stop();
    for (const auto& context : contexts) EXPECT_FALSE(messaging.subscribed(context)) << context;
    EXPECT_FALSE(messaging.subscribed("filesdeletedevent"));
    ServiceContainer::registerInstance<ISessionMessaging>(rig.provider.get());
  }
}

// The direction is the engine mode's: "SEND" gets the file check, anything else the folder check; a
// context that disagrees is refused with its warning and the failure event.
TEST(ApiTransferAdapter, TheDirectionFollowsTheEngineMode) {
  Rig r;
  const std::string a = r.file("a.txt");
  r.choose({a});
  const std::string downloads = r.folder.file("Downloads");
  const struct {
    const char* context;
    const char* mode;  // null: no member
    bool created;
  } cases[] = {
      {"upload", "SEND", true},      {"upload", "RECEIVE", false}, {"upload", nullptr, false},
      {"upload", "send", false},     {"download", "SEND", false},  {"download", "RECEIVE", true},
      {"download", nullptr, true},
  };
  std::size_t created = 0;
  for (const auto& c : cases) {
    Json::Value content = Rig::upload({a});
    content[engine("destination_dir")] = downloads;
    if (c.mode)
      content[engine("mode")] = c.mode;
    else
      content.removeMember(engine("mode"));
    const std::size_t before = r.page->replies().size();
    const std::string name = std::string(c.context) + "/" + (c.mode ? c.mode : "none");
    ASSERT_TRUE(r.page->send(c.context, session_test::text(content))) << name;
    if (c.created) {
      expectSuccess(r.next(before, 1).at(0), c.context);
      EXPECT_EQ(r.sent(kCreate).size(), ++created) << name;
      continue;
    }
    const auto replies = r.next(before, 2);
    expectWarning(replies.at(0), "PropertyException-INVALID_TRANSFER_DIRECTION", engine("mode"));
    EXPECT_EQ(member(replies.at(0), "shortMessage"), "Transfer direction does not match the request context");
    expectFailure(replies.at(1));
    EXPECT_EQ(r.sent(kCreate).size(), created) << name;
  }
  EXPECT_EQ(r.ui->warnings.size(), 0u);
}

// An upload that cannot be read or names no file is refused at once: warning and failure event, no
// acknowledgement, no question to the user.
TEST(ApiTransferAdapter, UnreadableUploadsAreRefused) {
  Rig r;
  const std::string cases[] = {
      "not json",
      "{\"" + engine("mode") + "\":",
      "[1]",
      "{\"" + engine("mode") + "\":\"SEND\"}",
      "{\"" + engine("mode") + "\":\"SEND\",\"" + engine("files") + "\":\"\"}",
      "{\"" + engine("mode") + "\":\"SEND\",\"" + engine("files") + "\":5}",
  };
  for (const std::string& content : cases) {
    const std::size_t before = r.page->replies().size();
    ASSERT_TRUE(r.page->send("upload", content)) << content;
    const auto replies = r.next(before, 2);
    expectWarning(replies.at(0), "PropertyException-INJECTED_FILE_ENTRIES_FOUND", engine("files"));
    expectFailure(replies.at(1));
  }
  r.drain();
  EXPECT_TRUE(r.sent(kCreate).empty());
  EXPECT_EQ(r.ui->warnings.size(), 0u);
}

// "getfilesize": chosen files and folders get their sizes; a path the user did not choose gets its
// path and name only (the plain variant looks at every path).
TEST(ApiTransferAdapter, FileSizesOnlyOfChosenPaths) {
  for (const bool secure : {true, false}) {
    Rig r(secure);
    const std::string a = r.file("a.txt", 10);
    std::filesystem::create_directories(r.folder.file("F"));
    const std::string f = r.folder.file("F");
    r.file("F/inner.bin", 5);
    const std::string b = r.file("b.txt", 7);
    std::filesystem::create_directories(r.folder.file("G"));
    const std::string g = r.folder.file("G");
    r.file("G/inner.bin", 3);
    r.choose({a, f});
    const std::string content = "{\"filelist\":[\"" + a + "\",{\"path\":\"" + f + "\",\"extra\":\"kept\"},\"" + b +
                                "\",{\"path\":\"" + g + "\"}],\"other\":1}";
    ASSERT_TRUE(r.page->send("getfilesize", content));
    const auto reply = r.next(0, 1).at(0);
    EXPECT_EQ(reply.context, "getfilesize");
    const Json::Value list = parsed(reply.content)["filelist"];
    ASSERT_EQ(list.size(), 4u) << reply.content;
    SCOPED_TRACE(reply.content);
    EXPECT_EQ(list[0]["size"], "10");
    EXPECT_EQ(list[0]["isDirectory"], "false");
    EXPECT_EQ(list[1]["size"], "5");
    EXPECT_EQ(list[1]["isDirectory"], "true");
    EXPECT_EQ(list[1]["extra"], "kept");
    EXPECT_EQ(parsed(reply.content)["other"], 1);
    if (secure) {
      EXPECT_EQ(list[2].getMemberNames(), (std::vector<std::string>{"name", "path"}));
      EXPECT_EQ(list[2]["name"], "b.txt");
      EXPECT_EQ(list[3].getMemberNames(), (std::vector<std::string>{"name", "path"}));
    } else {
      EXPECT_EQ(list[2]["size"], "7");
      EXPECT_EQ(list[3]["size"], "3");
    }
  }
}

// The page's engine properties in both variants: "logging.path" never reaches the client; a jsId
// that is no plain name and endpoints that are no https URLs are refused.
TEST(ApiTransferAdapter, PageEnginePropertyRulesInBothVariants) {
  const std::string longId(129, 'j');
  const struct {
    const char* name;
    std::string property;
    Json::Value value;
    bool refused;
  } cases[] = {
      {"logging path", engine("logging.path"), "/etc", false},
      {"plain job id", engine("jsId"), "job_7.b-2", false},
      {"job id with a slash", engine("jsId"), "../up", true},
      {"job id dot", engine("jsId"), ".", true},
      {"job id dot dot", engine("jsId"), "..", true},
      {"job id too long", engine("jsId"), longId, true},
      {"job id empty", engine("jsId"), "", true},
      {"job id a number", engine("jsId"), 7, true},
      {"https manifest endpoint", engine("process_manifest_endpoint"), "https://hooks.portal.test/m", false},
      {"empty manifest endpoint", engine("process_manifest_endpoint"), "", false},
      {"http manifest endpoint", engine("process_manifest_endpoint"), "http://hooks.portal.test/m", true},
      {"file manifest endpoint", engine("process_manifest_endpoint"), "file:///etc/passwd", true},
      {"host-less manifest endpoint", engine("process_manifest_endpoint"), "https://", true},
      {"blank in manifest endpoint", engine("process_manifest_endpoint"), "https://a b/m", true},
      {"https metrics endpoint", "app.metrics.performance.endpoint", "https://stats.portal.test/p", false},
      {"http metrics endpoint", "app.metrics.performance.endpoint", "http://stats.portal.test/p", true},
      {"metrics endpoint a number", "app.metrics.performance.endpoint", 443, true},
  };
  for (const bool secure : {true, false}) {
    Rig r(secure);
    const std::string a = r.file("a.txt");
    r.choose({a});
    std::size_t created = 0;
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (secure ? " (secure)" : " (plain)");
      Json::Value content = Rig::upload({a});
      content[c.property] = c.value;
      const std::size_t before = r.page->replies().size();
      ASSERT_TRUE(r.page->send("upload", session_test::text(content))) << name;
      if (c.refused) {
        const auto replies = r.next(before, 2);
        expectWarning(replies.at(0), "PropertyException-INVALID_PROPERTY_VALUE", c.property);
        EXPECT_EQ(member(replies.at(0), "shortMessage"), "Property value is not allowed") << name;
        expectFailure(replies.at(1));
        EXPECT_EQ(r.sent(kCreate).size(), created) << name;
        continue;
      }
      expectSuccess(r.next(before, 1).at(0), "upload");
      ASSERT_EQ(r.sent(kCreate).size(), ++created) << name;
      const Json::Value config = parsed(r.sent(kCreate).back()->getPayload())["transferConfig"];
      EXPECT_FALSE(config.isMember(engine("logging.path"))) << name;
      if (c.property != engine("logging.path")) {
        EXPECT_EQ(config[c.property], c.value) << name;
      }
    }
  }
}

// stop drops the file work that has not begun and waits for the work under way: a metadata call held
// in its PUT (as one that waits out the HTTP time-out) ends before stop returns.
TEST(ApiTransferAdapter, StopWaitsForRunningWorkAndDropsTheRest) {
  Rig r;
  logger::get_logger("ApiTransferAdapter")->set_level(logger::trace);
  LineCapture capture;
  HeldHttp http;
  ServiceContainer::registerInstance<IHttpClientAdapter>(&http);
  const std::string chosen = r.file("c.bin");
  r.choose({chosen});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.page->send("filemetadata", metadataRequest(chosen), "page-1", "m-" + std::to_string(i)));
  ASSERT_TRUE(http.waitInside(static_cast<int>(ApiTransferAdapter::kBackgroundWorkers)));
  std::thread stopper([&] {
    r.adapter->stop();
    http.note("stop returned");
  });
  // Released only once stop has dropped what had not begun.
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineEndingWith("Waiting for the background work under way"); }));
  http.release();
  stopper.join();
  EXPECT_EQ(http.events, (std::vector<std::string>{"put returned", "put returned", "stop returned"}));
  EXPECT_EQ(http.inside, 2) << "the third request never began";
}

// No page body reaches the log, whatever the context.
TEST(ApiTransferAdapter, PageBodiesAreNotLogged) {
  // The capture outlives the rig, whose stop waits for the requests still logging.
  LineCapture capture;
  Rig r;
  const logger::level saved = logger::global_log_level();
  logger::set_all_loggers_level(logger::trace);
  const std::string secret = "BODY-SECRET-4711";
  const std::string a = r.file("a.txt");
  r.choose({a});
  Json::Value upload = Rig::upload({a});
  upload[engine("password")] = secret;
  Json::Value unlisted = Rig::download(r.folder.file("elsewhere"));
  unlisted[engine("password")] = secret;
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"fileselect", "{\"note\":\"" + secret + "\"}"},
      {"setbandwidth", "{\"bandwidth\":1,\"note\":\"" + secret + "\"}"},
      {"filesdeletedevent", "{\"filelist\":[{\"path\":\"" + secret + "\"}]}"},
      {"upload", session_test::text(upload)},
      {"download", session_test::text(unlisted)},
      {"getfilesize", "{\"filelist\":[\"" + secret + "\"]}"},
      {"canceltransfer", "{\"note\":\"" + secret + "\"}"},
  };
  for (const auto& request : requests) ASSERT_TRUE(r.page->send(request.first, request.second));
  ASSERT_TRUE(r.ui->warnings.waitFor(1));
  r.drain();
  r.settle();
  logger::set_all_loggers_level(saved);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_TRUE(capture.hasLineContaining("Received request message upload**msg redacted**"));
}

// stop returns only once a page request under way on a session's thread has finished: the adapter
// may be deleted right after it.
TEST(ApiTransferAdapter, StopWaitsForTheRequestUnderWay) {
  Rig r;
  logger::get_logger("ApiTransferAdapter")->set_level(logger::debug);
  LineCapture capture;
  struct BlockingUi : ApiEventHandler {
    void handleApiGuiEvent(const MessagingService::SessionMessage&) override {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      finished = true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> finished{false};
  } ui;
  r.adapter->setApiEventHandler(&ui);
  ASSERT_TRUE(r.page->send("fileselect", "{}"));
  {
    std::unique_lock<std::mutex> lock(ui.mutex);
    ASSERT_TRUE(ui.changed.wait_for(lock, std::chrono::seconds(20), [&] { return ui.entered; }));
  }
  std::atomic<bool> finishedWhenStopReturned{false};
  std::thread stopper([&] {
    r.adapter->stop();
    finishedWhenStopReturned = ui.finished.load();
  });
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("unsubscribing all contexts in sub channel"); }));
  {
    std::lock_guard<std::mutex> lock(ui.mutex);
    ui.released = true;
  }
  ui.changed.notify_all();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopReturned.load());
  r.adapter->setApiEventHandler(nullptr);
}
