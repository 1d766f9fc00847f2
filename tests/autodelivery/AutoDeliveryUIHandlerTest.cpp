// The folder choice of a watched-folder subscription as the desktop user interface drives it, through
// a subclass of the handler; replies go to a fake messaging provider.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryUIHandler.h"
#include "common/FilePath.h"
#include "config/JsonValueHelper.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

using MessagingService::SessionMessage;

// The user interface's side: it keeps the requests it is handed; its permission answers are scripted
// unless `realTests` leaves them to the handler.
class ScriptedUi : public AutoDeliveryUIHandler {
 public:
  void processAutoDeliveryFolderSelectEvent(const SessionMessage& request) override { requests.push_back(request); }
  bool hasReadPermissions(const fileops::FilePath& path) override {
    if (realTests) return AutoDeliveryUIHandler::hasReadPermissions(path);
    ++reads;
    return readable;
  }
  bool hasWritePermissions(const fileops::FilePath& path) override {
    if (realTests) return AutoDeliveryUIHandler::hasWritePermissions(path);
    ++writes;
    return writable;
  }

  std::vector<SessionMessage> requests;
  bool realTests = false;
  bool readable = true;
  bool writable = true;
  int reads = 0;
  int writes = 0;
};

// A user interface that sends its replies itself.
class SelfSendingUi : public ScriptedUi {
 public:
  void sendResponse(const SessionMessage& reply) override { sent.push_back(reply); }
  std::vector<SessionMessage> sent;
};

SessionMessage pageRequest(const std::string& content) {
  SessionMessage request;
  request.session = "sess-1";
  request.originator = "page-1";
  request.messageid = "msg-1";
  request.type = "request";
  request.context = "autodeliveryfolderselect";
  request.content = content;
  return request;
}

class AutoDeliveryUIHandlerTest : public ::testing::Test {
 protected:
  AutoDeliveryUIHandlerTest() { ServiceContainer::registerInstance<ISessionMessaging>(&provider); }
  ~AutoDeliveryUIHandlerTest() override { ServiceContainer::unregister<ISessionMessaging>(); }

  FakeSessionMessaging provider;
  LineCapture lines;
};

TEST_F(AutoDeliveryUIHandlerTest, PermissionsOfTheChosenFolder) {
  const std::string line = "Folder /w/f does not have permissions required for ";
  struct Case {
    const char* name;
    std::string content;
    FileSelectResult result;
    bool writable;
    bool expected;
    int reads;
    int writes;
    std::string errorLine;  // the end of the error line; empty: none
  };
  const Case cases[] = {
      {"upload reads a folder it cannot write", "{\"direction\":\"UPLOAD\"}", {{"/w/f", "/w/g"}, 1}, false, true, 1, 0, ""},
      {"download writes", "{\"direction\":\"DOWNLOAD\"}", {{"/w/f"}, 1}, false, false, 0, 1, line + "DOWNLOAD"},
      {"download into a writable folder", "{\"direction\":\"DOWNLOAD\"}", {{"/w/f"}, 1}, true, true, 0, 1, ""},
      {"no direction is tested for writing", "{\"folder\":\"x\"}", {{"/w/f"}, 1}, false, false, 0, 1, line},
      {"content not JSON", "UPLOAD", {{"/w/f"}, 1}, false, false, 0, 1, line},
      {"a direction that is no text", "{\"direction\":1}", {{"/w/f"}, 1}, false, false, 0, 1, line},
      {"upload in lower case is not UPLOAD", "{\"direction\":\"upload\"}", {{"/w/f"}, 1}, false, false, 0, 1, line + "upload"},
      {"nothing chosen", "{\"direction\":\"UPLOAD\"}", {{}, 1}, true, false, 0, 0, ""},
      {"cancelled", "{\"direction\":\"UPLOAD\"}", {{"/w/f"}, 2}, true, false, 0, 0, ""},
      {"dialog failed", "{\"direction\":\"DOWNLOAD\"}", {{"/w/f"}, 0}, true, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    ScriptedUi ui;
    ui.writable = c.writable;
    EXPECT_EQ(ui.folderResultHasPermissions(pageRequest(c.content), c.result), c.expected);
    EXPECT_EQ(ui.reads, c.reads);
    EXPECT_EQ(ui.writes, c.writes);
    if (c.errorLine.empty()) {
      EXPECT_FALSE(lines.hasLineContaining("does not have permissions"));
    } else {
      EXPECT_TRUE(lines.hasLineEndingWith("-ERROR] " + c.errorLine)) << c.errorLine;
    }
  }
}

// The handler's own tests on a real folder of mode 0555, as an unprivileged user (the tests may run as
// root): readable, so fit for uploads; not writable, so not for downloads.
TEST_F(AutoDeliveryUIHandlerTest, RealPermissionTestsOfAReadOnlyFolder) {
  TempFolder temp;
  ::chmod(temp.path().c_str(), 0755);
  const std::string folder = temp.file("readonly");
  ::mkdir(folder.c_str(), 0555);
  const int answer = runUnprivileged([&] {
    ScriptedUi ui;
    ui.realTests = true;
    const bool upload = ui.folderResultHasPermissions(pageRequest("{\"direction\":\"UPLOAD\"}"), {{folder}, 1});
    const bool download = ui.folderResultHasPermissions(pageRequest("{\"direction\":\"DOWNLOAD\"}"), {{folder}, 1});
    return (upload ? 0 : 1) | (download ? 2 : 0);
  });
  if (answer == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(answer, 0) << "1: upload refused, 2: download allowed";
}

TEST_F(AutoDeliveryUIHandlerTest, AcknowledgementIsOneSuccessReplyInTheFolderSelectContext) {
  for (const char* context : {"autodeliveryfolderselect", "initautodelivery", ""}) {
    SCOPED_TRACE(context);
    FakeSessionMessaging fresh;
    ServiceContainer::registerInstance<ISessionMessaging>(&fresh);
    SessionMessage request = pageRequest("{\"direction\":\"UPLOAD\"}");
    request.context = context;
    request.currentpart = 2;
    request.totalparts = 3;
    ScriptedUi().sendAckResponse(request);
    const std::vector<SessionMessage> published = fresh.published();
    ASSERT_EQ(published.size(), 1u);
    const SessionMessage& reply = published.front();
    EXPECT_EQ(reply.context, "autodeliveryfolderselect");
    EXPECT_EQ(reply.type, "response");
    EXPECT_EQ(reply.session, "sess-1");
    EXPECT_EQ(reply.originator, "page-1");
    EXPECT_EQ(reply.messageid, "msg-1");
    EXPECT_EQ(reply.content, "{\"error\":null,\"status\":\"success\"}\n");
    EXPECT_EQ(reply.currentpart, 1);
    EXPECT_EQ(reply.totalparts, 1);
  }
  ServiceContainer::registerInstance<ISessionMessaging>(&provider);

  // A user interface that overrides sendResponse gets the acknowledgement instead of the provider.
  SelfSendingUi ui;
  ui.sendAckResponse(pageRequest(""));
  EXPECT_EQ(ui.sent.size(), 1u);
  EXPECT_TRUE(provider.published().empty());

  // Without a messaging provider the lookup error reaches the caller.
  ServiceContainer::unregister<ISessionMessaging>();
  EXPECT_THROW(ScriptedUi().sendAckResponse(pageRequest("")), std::out_of_range);
}

TEST_F(AutoDeliveryUIHandlerTest, FolderSelectCommandBecomesThePagesRequest) {
  const SessionMessage page = pageRequest("{\"direction\":\"DOWNLOAD\",\"path\":\"C:\\\\x \\\"y\\\"\"}");
  // The command as the auto-delivery adapter makes it.
  UserCommandMessage command(AUTO_DELIVERY_FOLDER_SELECT);
  command.setPayload(JsonValueHelper::styledText(MessageFormatter().messageToJson(page)));
  ScriptedUi ui;
  ui.delegateFolderSelectUserEvent(command);
  ASSERT_EQ(ui.requests.size(), 1u);
  EXPECT_EQ(MessageFormatter().messageToJson(ui.requests.front()), MessageFormatter().messageToJson(page));

  // A payload that is not JSON still reaches the user interface, as an empty request.
  command.setPayload("not json");
  ui.delegateFolderSelectUserEvent(command);
  ASSERT_EQ(ui.requests.size(), 2u);
  EXPECT_EQ(MessageFormatter().messageToJson(ui.requests.back()), MessageFormatter().messageToJson(SessionMessage()));
}

}  // namespace
