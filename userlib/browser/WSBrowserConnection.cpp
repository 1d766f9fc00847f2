/*
 * Drives one page's handshake as a state machine and then passes its frames on unchanged. Each
 * incoming frame enters onMessage, which picks a handler by the current state; the handlers move
 * the state on through setState, or to CLOSED through handleError, and answer through the
 * endpoint. One mutex guards the state, session data and activity record, another the callbacks,
 * and neither is held while a callback or the endpoint runs. The owner sets the callbacks before
 * it passes in the first frame, because a session claim that is missing lets any id through.
 */
#include "userlib/browser/WSBrowserConnection.h"

#include <atomic>
#include <exception>
#include <utility>

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "messaging/Message.h"
#include "portal/MessageFormatter.h"

namespace {

constexpr const char* kProvider = "websocket";
constexpr const char* kRedacted = "\"**msg redacted**\"";

// Reads the steady clock when the endpoint pointer is empty; the sends and closes below have no
// such fallback and need an endpoint.
std::chrono::steady_clock::time_point timeOf(IBrowserEndpoint* endpoint) {
  return endpoint != nullptr ? endpoint->now() : std::chrono::steady_clock::now();
}

// The counter is shared by all connections and starts at 1. The atomic increment gives concurrent
// callers different numbers.
std::uint64_t nextEventOrder() {
  static std::atomic<std::uint64_t> order{0};
  return ++order;
}

// `value` is an object whose member `key` is the text `expected`.
bool hasText(const Json::Value& value, const char* key, const char* expected) {
  const Json::Value* member = JsonValueHelper::findMember(value, key);
  return member != nullptr && member->isString() && member->asString() == expected;
}

// Checked before onMessage and handleAck call asString, so these convert real texts only: the
// number 7 as "sessionid" makes the Ack invalid instead of turning into the id "7".
bool hasString(const Json::Value& value, const char* key) {
  const Json::Value* member = JsonValueHelper::findMember(value, key);
  return member != nullptr && member->isString();
}

}  // namespace

// openedAt_ reads the member endpoint_, as the parameter has been moved from by then. This relies
// on endpoint_ being declared before openedAt_, since members are initialized in the order of
// their declaration.
WSBrowserConnection::WSBrowserConnection(std::shared_ptr<IBrowserEndpoint> endpoint, Handle handle,
                                         std::shared_ptr<const MessageFormatter> formatter)
    : endpoint_(std::move(endpoint)),
      handle_(std::move(handle)),
      formatter_(formatter ? std::move(formatter) : std::make_shared<const MessageFormatter>()),
      log_(logger::get_logger("WSBrowserConnection")),
      openedAt_(timeOf(endpoint_.get())),
      openedOrder_(nextEventOrder()) {}

WSBrowserConnection::~WSBrowserConnection() = default;

std::string WSBrowserConnection::loggedId() const { return logger::escaped(sessionId()); }

void WSBrowserConnection::onMessage(const std::string& text) {
  if (log_->is_enabled(logger::trace)) log_->trace("handling message in session: ", loggedId());
  try {
    const Json::Value value = parseMessage(text);
    // The Ack check runs only in AWAITING_ACK because isValidAck logs a warning for whatever does
    // not fit. An invalid Ack falls through to the switch, whose default branch ends the session.
    if (getState() == BrowserSessionState::AWAITING_ACK && isValidAck(value)) {
      session_claim claim;
      {
        // Copied here and called after the lock is released: the server's claim takes its
        // connections lock and then asks other connections for their state.
        std::lock_guard<std::mutex> lock(callbackMutex_);
        claim = claim_;
      }
      const std::string id = value["sessionid"].asString();
      if (claim && !claim(id)) {
        // sessionId_ is still empty at this point, so the line names the id from the frame and not
        // loggedId().
        log_->warning("Refused Ack in session: ", logger::escaped(id),
                      ": another connection holds this session id, message: ", kRedacted);
        handleError();
        return;
      }
      handleAck(value);
      return;
    }
    // isValidAckAckAck also stores the encryptionInfo, so the session information is complete
    // before the on-established callback can run.
    if (isAckSent() && isValidAckAckAck(value)) {
      handleAckAckAck();
      return;
    }
    // The state is read afresh, since another thread may have closed the connection after the
    // checks above; such a frame lands in CLOSED and is dropped without an error.
    switch (getState()) {
      case BrowserSessionState::ESTABLISHED: {
        // Noted before the callback, so the frame counts as activity even if the callback throws.
        noteExchange();
        message_callback callback;
        {
          std::lock_guard<std::mutex> lock(callbackMutex_);
          callback = onMessage_;
        }
        if (callback) callback(text);
        break;
      }
      case BrowserSessionState::CLOSED:
        break;
      default:
        handleError();
    }
  } catch (const std::exception& e) {
    log_->error("exception thrown when handling message in session: ", loggedId(), ", error: \"",
                logger::escaped(e.what()), "\", message: ", kRedacted);
    // Skipped once CLOSED, so a callback that closes the session and then throws does not add a
    // connection error line.
    if (!isClosed()) handleError();
  } catch (...) {
    log_->error("exception thrown when handling message in session: ", loggedId(),
                ", error: \"unknown exception\", message: ", kRedacted);
    if (!isClosed()) handleError();
  }
}

// A null result does not end the session by itself: in ESTABLISHED the raw text is relayed even
// when it is no JSON.
Json::Value WSBrowserConnection::parseMessage(const std::string& text) {
  Json::Value value;
  if (JsonValueHelper::parseText(text, value, false) && value.isObject()) return value;
  if (log_->is_enabled(logger::debug))
    log_->debug("could not parse message in session: ", loggedId(), ", message: ", kRedacted);
  return Json::Value();
}

bool WSBrowserConnection::isValidAck(const Json::Value& frame) {
  const bool valid = hasText(frame, "provider", kProvider) && hasString(frame, "sessionid") &&
                     hasString(frame, "apiVersion");
  if (!valid) log_->warning("Invalid Ack message in session: ", loggedId(), ", message: ", kRedacted);
  return valid;
}

void WSBrowserConnection::handleAck(const Json::Value& ack) {
  const std::string id = ack["sessionid"].asString();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId_ = id;
    sessionInfo_ = ack;
  }
  if (log_->is_enabled(logger::debug))
    log_->debug("got ACK from TAPI session: ", logger::escaped(id), ", version: ",
                logger::escaped(ack["apiVersion"].asString()));
  // In the clear: the session's encryption starts once the page has answered. A failed send is
  // logged by sendText and does not stop the handshake.
  send(makeSessionActiveText());
  // From here holdsSession answers true for this id, so the same id claimed by another connection
  // is refused. If the session was closed in the meantime, setState leaves it CLOSED.
  setState(BrowserSessionState::ACK_SENT);
}

std::string WSBrowserConnection::makeSessionActiveText() {
  const messaging::message active = formatter_->createSessionActiveMsg(sessionId(), kEncryption);
  return JsonValueHelper::compactText(active.to_json());
}

bool WSBrowserConnection::isValidAckAckAck(const Json::Value& frame) {
  bool valid = false;
  Json::Value content;
  try {
    messaging::message received;
    received.populate(frame);
    // The content is JSON carried as text inside the JSON frame, hence the second parse.
    valid = JsonValueHelper::parseText(received.content, content, false) && content.isObject() &&
            hasText(content, "provider", kProvider);
    if (valid) {
      const Json::Value* encryption = JsonValueHelper::findMember(content, "encryptionInfo");
      // An explicit null passes, while a missing member fails.
      valid = encryption != nullptr && (encryption->isObject() || encryption->isNull());
    }
  } catch (const std::exception&) {
    valid = false;  // a member of the wrong kind: no message
  }
  if (!valid) {
    log_->warning("Invalid AckAckAck message in session: ", loggedId(), ", message: ", kRedacted);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sessionInfo_["encryptionInfo"] = content["encryptionInfo"];
  return true;
}

void WSBrowserConnection::handleAckAckAck() {
  if (log_->is_enabled(logger::debug)) log_->debug("got ACKACKACK from TAPI session: ", loggedId());
  setState(BrowserSessionState::ESTABLISHED);
  // A connection closed meanwhile is not handed on.
  if (!isEstablished()) return;
  handle_callback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // The server's handler removes this very callback while it runs; the local copy keeps the
    // function alive until it returns.
    callback = onEstablished_;
  }
  if (callback) callback(handle_);
}

void WSBrowserConnection::handleError() {
  log_->error("connection error in session: ", loggedId(), ", error: ", kRedacted);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and change happen under one lock, so of several failures at once only the first goes on
    // to the callback or the close.
    if (state_ == BrowserSessionState::CLOSED) return;
    state_ = BrowserSessionState::CLOSED;
  }
  handle_callback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = onError_;
  }
  if (callback) {
    callback(handle_);
  } else {
    endpoint_->queueClose(handle_, kSessionFailedCode, kSessionFailedReason);
  }
}

// An exception derived from std::exception ends here as a log line, so the server still goes on to
// remove the connection from its map.
void WSBrowserConnection::onClose() {
  close_callback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = onClose_;
  }
  if (!callback) return;
  try {
    callback();
  } catch (const std::exception& e) {
    log_->error("exception thrown when closing session: ", loggedId(), ", error: \"", logger::escaped(e.what()), "\"");
  }
}

bool WSBrowserConnection::sendJson(const Json::Value& value) { return send(JsonValueHelper::compactText(value)); }

bool WSBrowserConnection::send(const std::string& text) {
  if (isClosed()) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Skip sending message in session: ", loggedId(), "; Connection is already closed");
    return false;
  }
  // Handshake frames do not count: after the session-active message the connection is still idle
  // since its opening. The note comes before queueing, so a frame that the endpoint refuses counts
  // as well.
  if (isEstablished()) noteExchange();
  return sendText(text);
}

void WSBrowserConnection::noteExchange() {
  // Read before locking, because the server's endpoint takes a lock of its own for the time and
  // the two should not nest.
  const auto at = timeOf(endpoint_.get());
  std::lock_guard<std::mutex> lock(mutex_);
  exchanged_ = true;
  lastExchange_ = at;
  lastExchangeOrder_ = nextEventOrder();
}

std::uint64_t WSBrowserConnection::idleOrder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // For a connection opened as event 4 with messages as events 7 and 9 this gives 9; without
  // messages it gives 4.
  return exchanged_ ? lastExchangeOrder_ : openedOrder_;
}

bool WSBrowserConnection::hasExchanged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanged_;
}

std::chrono::steady_clock::time_point WSBrowserConnection::lastExchange() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastExchange_;
}

std::chrono::steady_clock::time_point WSBrowserConnection::idleSince() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanged_ ? lastExchange_ : openedAt_;
}

bool WSBrowserConnection::sendText(const std::string& text) {
  const std::error_code error = endpoint_->queueText(handle_, text);
  if (!error) return true;
  log_->error("sending message failed in session: ", loggedId(), ", message: \"", error.message(), "\"");
  return false;
}

void WSBrowserConnection::markClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = BrowserSessionState::CLOSED;
}

void WSBrowserConnection::close() {
  // Marked first, so a send that starts after this is refused even while the close still waits in
  // the endpoint.
  markClosed();
  endpoint_->queueClose(handle_, kSessionEndedCode, kSessionEndedReason);
}

void WSBrowserConnection::setState(BrowserSessionState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Testing with getState before taking the lock would let a markClosed in between be overwritten.
  if (state_ != BrowserSessionState::CLOSED) state_ = state;
}

BrowserSessionState WSBrowserConnection::getState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool WSBrowserConnection::holdsSession(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // State and id are read at one moment. CLOSED frees the id, so a page that comes back can claim
  // it before its old websocket is gone.
  return (state_ == BrowserSessionState::ACK_SENT || state_ == BrowserSessionState::ESTABLISHED) && sessionId_ == id;
}

std::string WSBrowserConnection::sessionId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionId_;
}

Json::Value WSBrowserConnection::sessionInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionInfo_;
}

void WSBrowserConnection::setOnEstablished(handle_callback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  onEstablished_ = std::move(callback);
}
void WSBrowserConnection::setOnError(handle_callback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  onError_ = std::move(callback);
}
void WSBrowserConnection::setOnMessage(message_callback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  onMessage_ = std::move(callback);
}
void WSBrowserConnection::setOnClose(close_callback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  onClose_ = std::move(callback);
}
void WSBrowserConnection::setSessionClaim(session_claim claim) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  claim_ = std::move(claim);
}
// Null stores an empty function, and each place that uses a callback tests its copy before
// calling.
void WSBrowserConnection::clearOnEstablished() { setOnEstablished(nullptr); }
void WSBrowserConnection::clearOnError() { setOnError(nullptr); }
void WSBrowserConnection::clearOnMessage() { setOnMessage(nullptr); }
void WSBrowserConnection::clearOnClose() { setOnClose(nullptr); }
void WSBrowserConnection::clearSessionClaim() { setSessionClaim(nullptr); }
