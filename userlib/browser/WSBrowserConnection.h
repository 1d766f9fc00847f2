#pragma once
// WSBrowserConnection: one web page's session on the browser websocket server (WSBrowserListener).
// The server makes one for every websocket that a page opens, hands it every text frame of that
// websocket and tells it when the websocket closed. The connection runs the session handshake with
// the page, keeps the page's session id and session information, and then relays the session's
// frames to the messaging side, which sends back through it (IBrowserConnection). It never owns the
// websocket: it sends and closes through the server's endpoint, naming its websocket by its handle.
//
// The handshake, one frame at a time:
//   AWAITING_ACK + a valid Ack: a JSON object with a "provider" that is the text "websocket" (exactly),
//     and a "sessionid" and an "apiVersion" that are texts (neither examined further), whose session
//     id no live connection of the server holds (the session claim) -> session id and information
//     taken from it, the session-active message sent (MessageFormatter, "AES-256-CBC", in the clear,
//     its messaging::message::to_json as compact text and a line feed), ACK_SENT.
//   ACK_SENT + a valid AckAckAck: a messaging message whose content is a JSON object with a "provider"
//     that is the text "websocket" and an "encryptionInfo" that is an object or null -> that
//     "encryptionInfo" put into the session information, ESTABLISHED, the on-established callback.
//   ESTABLISHED + any frame -> the on-message callback with the text exactly as it arrived.
//   CLOSED + any frame -> nothing.
//   Any other frame (an Ack in ACK_SENT included), and an exception while a frame is handled (an
//   on-message callback that throws) -> CLOSED and the on-error callback. Without one (the server
//   removes it once the handshake is complete) the connection has its websocket closed with 1011
//   itself, so that the page is never left on a dead session.
// CLOSED is final: every change of state is made under the lock and only from a state other than
// CLOSED; markClosed sets CLOSED whatever the state was. The session id and information are written
// only while the handshake runs.
//
// Sends (any thread): send and sendJson read the state under the lock and queue the frame outside it
// (the endpoint's queueText never waits); once CLOSED they skip with a debug line and answer false.
// A send that passed its check when another thread closes the connection may still go out; a
// markClosed that comes while an Ack is handled keeps the state CLOSED (never ACK_SENT).
//
// Activity: the connection keeps the time it was made and the time of its last message after its
// session started (a frame relayed from the page in ESTABLISHED, or a frame queued to it then), on the
// endpoint's clock; the server takes the page idle the longest when it must make room.
//
// Log lines never quote a frame ("**msg redacted**" stands in its place), and the texts that the
// page chose (session id, API version) appear with their control characters escaped.
//
// Callbacks are kept under a lock of their own, copied and called outside every lock, so a callback
// may remove callbacks, itself included, while it runs: removing never waits, and a call under way
// (or one that had already taken its copy) finishes. The server calls onMessage and onClose on its I/O
// thread, one frame at a time, and keeps its own reference to the connection while it does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"
#include "messaging/IBrowserConnection.h"
#include "userlib/browser/BrowserSessionState.h"
#include "userlib/browser/IBrowserEndpoint.h"

class MessageFormatter;

class WSBrowserConnection : public IBrowserConnection {
 public:
  using Handle = IBrowserEndpoint::Handle;
  using handle_callback = std::function<void(Handle)>;
  // Whether this connection may take the session id (false: a live connection holds it).
  using session_claim = std::function<bool(const std::string& sessionId)>;

  static constexpr const char* kEncryption = "AES-256-CBC";
  // The close of a websocket whose established session failed.
  static constexpr std::uint16_t kSessionFailedCode = 1011;
  static constexpr const char* kSessionFailedReason = "session failed";
  // The close of a session that the messaging side ended (close()).
  static constexpr std::uint16_t kSessionEndedCode = 1000;
  static constexpr const char* kSessionEndedReason = "session ended";

  // `formatter` empty: a new MessageFormatter.
  WSBrowserConnection(std::shared_ptr<IBrowserEndpoint> endpoint, Handle handle,
                      std::shared_ptr<const MessageFormatter> formatter = nullptr);
  ~WSBrowserConnection() override;
  WSBrowserConnection(const WSBrowserConnection&) = delete;
  WSBrowserConnection& operator=(const WSBrowserConnection&) = delete;

  // IBrowserConnection.
  bool sendJson(const Json::Value& value) override;
  void setOnMessage(message_callback callback) override;
  void setOnClose(close_callback callback) override;
  void clearOnMessage() override;
  void clearOnClose() override;
  // The state becomes CLOSED for good; the websocket stays open.
  void markClosed() override;
  // markClosed, then the websocket is closed with 1000 "session ended".
  void close() override;
  std::string sessionId() const override;
  Json::Value sessionInfo() const override;

  // Called once by the server after it set the callbacks; nothing to do.
  void start() {}
  // One text frame of the websocket (see above). Nothing leaves it.
  void onMessage(const std::string& text);
  // The websocket closed: the on-close callback; the state is not changed.
  void onClose();

  void setOnEstablished(handle_callback callback);
  void setOnError(handle_callback callback);
  void setSessionClaim(session_claim claim);
  void clearOnEstablished();
  void clearOnError();
  void clearSessionClaim();

  // Sends one text frame unless CLOSED.
  bool send(const std::string& text);

  BrowserSessionState getState() const;
  bool isAwaitingAck() const { return getState() == BrowserSessionState::AWAITING_ACK; }
  bool isAckSent() const { return getState() == BrowserSessionState::ACK_SENT; }
  bool isEstablished() const { return getState() == BrowserSessionState::ESTABLISHED; }
  bool isClosed() const { return getState() == BrowserSessionState::CLOSED; }
  // Whether this connection accepted an Ack with this session id and is not CLOSED.
  bool holdsSession(const std::string& id) const;

  const Handle& handle() const { return handle_; }

  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }
  // Whether a message went either way since the session started, and the time of the last one.
  bool hasExchanged() const;
  std::chrono::steady_clock::time_point lastExchange() const;
  // The last message's time, or the opening's when there was none.
  std::chrono::steady_clock::time_point idleSince() const;
  // The order of that moment among all connections' openings and messages (events at one time of a
  // clock that stands still are still ordered).
  std::uint64_t idleOrder() const;

 protected:
  bool isValidAck(const Json::Value& frame);
  void handleAck(const Json::Value& ack);
  // On success also copies "encryptionInfo" into the session information.
  bool isValidAckAckAck(const Json::Value& frame);
  void handleAckAckAck();
  void handleError();
  bool sendText(const std::string& text);
  // Sets the state unless it is CLOSED.
  void setState(BrowserSessionState state);
  // The frame as a JSON object; null (and a debug line) when it is no JSON object.
  Json::Value parseMessage(const std::string& text);
  std::string makeSessionActiveText();

 private:
  // The session id for log lines, control characters escaped.
  std::string loggedId() const;
  void noteExchange();

  const std::shared_ptr<IBrowserEndpoint> endpoint_;
  const Handle handle_;
  const std::shared_ptr<const MessageFormatter> formatter_;
  LoggerPtr log_;
  const std::chrono::steady_clock::time_point openedAt_;
  const std::uint64_t openedOrder_;

  mutable std::mutex mutex_;  // state_, sessionId_, sessionInfo_
  BrowserSessionState state_ = BrowserSessionState::AWAITING_ACK;
  std::string sessionId_;
  Json::Value sessionInfo_;
  bool exchanged_ = false;
  std::chrono::steady_clock::time_point lastExchange_{};
  std::uint64_t lastExchangeOrder_ = 0;

  mutable std::mutex callbackMutex_;  // the callbacks
  handle_callback onEstablished_;
  handle_callback onError_;
  message_callback onMessage_;
  close_callback onClose_;
  session_claim claim_;
};
