// A page's session over the browser server and the session registry, from its opening request: with a
// key its encryption accepts the page's encrypted request is answered; with a key of the wrong length
// in its AckAckAck the session's start fails, and the page's requests that follow at once (in the
// clear or encrypted) reach no handler and get no answer while the registry's worker is held, and
// its websocket is closed when the worker runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/messaging/HeldWorkerService.h"
#include "tests/userlib/browser/BrowserServerFixture.h"

namespace {

using browser_test::BrowserServerTest;
using browser_test::kAck;
using MessagingService::SessionMessage;
using namespace session_test;

std::string ackAckAck(const std::string& key) {
  Json::Value ack(Json::objectValue);
  ack["type"] = "event";
  ack["context"] = "ackackack";
  ack["content"]["provider"] = "websocket";
  ack["content"]["encryptionInfo"] = encryptionInfo({"AES-256-CBC"}, key);
  return text(ack);
}

// The page's frames: Ack, AckAckAck with `key`, then a request in the clear ("m-clear") and an
// encrypted one ("m-sealed"), each sent without waiting for anything.
void playPage(WsTestClient& client, const std::string& sessionId, const std::string& key) {
  Json::Value ack(Json::objectValue);
  ack["sessionid"] = sessionId;
  ack["apiVersion"] = "1.6";
  ack["provider"] = "websocket";
  ASSERT_TRUE(client.sendText(text(ack)));
  WsTestClient::Frame active;
  ASSERT_TRUE(client.readFrame(active));
  ASSERT_EQ(active.opcode, 1);
  ASSERT_TRUE(client.sendText(ackAckAck(key)));
  ASSERT_TRUE(client.sendText(text(pageRequest("upload", "{\"n\":1}", "page-1", "m-clear").to_json())));
  ASSERT_TRUE(client.sendText(text(encrypted(pageRequest("upload", "{\"n\":2}", "page-1", "m-sealed")).to_json())));
}

TEST_F(BrowserServerTest, ASessionWhoseKeyIsRefusedServesNoRequestAndIsClosed) {
  startServer();
  logger::get_logger("MessagingSessionService")->set_level(logger::trace);
  Received uploads;
  auto service = std::make_unique<HeldWorkerService>();
  service->subscribe("upload", [&](const SessionMessage& request) {
    uploads.add(request);
    SessionMessage reply(pageRequest("upload", "{\"reply\":1}", "tessarin-app", request.messageid), request.session);
    reply.type = "response";
    service->publish(reply);
  });
  listener_->setVerifiedConnectionHandler(
      [&](std::shared_ptr<IBrowserConnection> connection) { service->onWebSocketSessionCreated(connection); });
  service->holdWorker();

  // A key the session can use: the encrypted request is answered, encrypted, the clear one is not read.
  std::unique_ptr<WsTestClient> served = openPage();
  playPage(*served, "s-good", kKey32);
  const WsTestClient::Frame answer = next(*served);
  ASSERT_EQ(answer.opcode, 1);
  EXPECT_EQ(decrypted(published(answer.payload)).messageid, "m-sealed");
  EXPECT_EQ(decrypted(published(answer.payload)).content, "{\"reply\":1}");
  ASSERT_TRUE(uploads.waitFor(1));

  // A key of 16 bytes: the start fails, and the requests that follow it at once find no session.
  const std::size_t handledBefore = countLines("handling message in session: ");
  std::unique_ptr<WsTestClient> refused = openPage();
  playPage(*refused, "s-short", kKey16);
  // The server has handled all four frames, one at a time, on its thread.
  ASSERT_TRUE(pollUntil([&] { return countLines("handling message in session: ") == handledBefore + 4; }));
  EXPECT_TRUE(capture_.hasLineContaining("Failed to start WebSocket session: s-short, error: "));
  service->releaseWorker();
  // The first frame after the session-active one is the close.
  const WsTestClient::Frame closing = next(*refused);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 1000);

  listener_->setVerifiedConnectionHandler(nullptr);
  service.reset();
  // The registry is gone: every delivery of the sessions' channels has run or was dropped.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.get().front().messageid, "m-sealed");
  EXPECT_EQ(uploads.get().front().session, "s-good");
}

}  // namespace
