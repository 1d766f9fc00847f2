/*
 * Queues outgoing texts on one websocket handle and holds the session that belongs to it. sendJson
 * makes the compact text and passes it to send, which checks closed_ and queues under sendMutex_;
 * markClosed sets closed_ under the same mutex, and nothing here clears it again. The session has
 * a mutex of its own, so reading or replacing it does not wait for a send in progress. Masking
 * applies to log lines only: the peer gets the text as it is.
 */
#include "client/WSClientConnection.h"

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "modules/ISession.h"

namespace client {

namespace {

constexpr const char* kMasked = "******";

// The member `key` of an object, else `fallback`.
Json::Value memberOr(const Json::Value& value, const char* key, const Json::Value& fallback) {
  const Json::Value* member = JsonValueHelper::findMember(value, key);
  return member != nullptr ? *member : fallback;
}

// A log line shows the message without the line feed that ends every frame.
std::string withoutFinalLineFeed(std::string text) {
  // One line feed at most is removed: "{}\n\n" becomes "{}\n", and an empty text stays empty.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

WSClientConnection::WSClientConnection(ITextMessageEndpoint& endpoint, ITextMessageEndpoint::Handle handle)
    : log_(logger::get_logger("WSClientConnection")), endpoint_(endpoint), handle_(std::move(handle)) {}

WSClientConnection::~WSClientConnection() = default;

bool WSClientConnection::send(const std::string& text) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  if (closed_) {
    if (log_->is_enabled(logger::debug)) log_->debug("Connection is already closed");
    return false;
  }
  // A refusal by the endpoint leaves closed_ as it is, so the next send tries again.
  const std::error_code error = endpoint_.queueText(handle_, text);
  if (error) {
    log_->error("WS client connection send failed for ", withoutFinalLineFeed(maskedText(text)),
                ", error message: ", error.message());
    return false;
  }
  return true;
}

bool WSClientConnection::sendJson(const Json::Value& value) {
  const std::string text = JsonValueHelper::compactText(value);
  // maskForLog builds and serialises a second JSON value, so it runs only when trace is enabled.
  if (log_->is_enabled(logger::trace)) log_->trace("sending msg: ", withoutFinalLineFeed(maskForLog(value)));
  return send(text);
}

void WSClientConnection::markClosed() {
  std::lock_guard<std::mutex> guard(sendMutex_);
  closed_ = true;
}

std::string WSClientConnection::maskForLog(const Json::Value& value) const {
  const Json::Value* config = JsonValueHelper::findMember(value, "config");
  if (config == nullptr) return TransferConfigMask::mask(JsonValueHelper::compactText(value));

  const Json::Value empty(Json::objectValue);
  // Without a "hot-folder" the lookups below run on an empty object and fall back to "", so the
  // logged line has the same keys either way.
  const Json::Value hotFolder = memberOr(*config, "hot-folder", empty);
  Json::Value logged(Json::objectValue);
  Json::Value& loggedHotFolder = logged["config"]["hot-folder"];
  loggedHotFolder["folder"] = memberOr(hotFolder, "folder", "");
  loggedHotFolder["server"] = memberOr(hotFolder, "server", "");
  loggedHotFolder["access-key"] = kMasked;
  loggedHotFolder["secret-key"] = kMasked;
  loggedHotFolder["bucket"] = memberOr(hotFolder, "bucket", "");
  logged["config"]["api-key"] = kMasked;
  logged["config"]["log-level"] = memberOr(*config, "log-level", "");
  logged["invalid_params"] = memberOr(value, "invalid_params", empty);
  logged["type"] = memberOr(value, "type", "");
  return TransferConfigMask::mask(JsonValueHelper::compactText(logged));
}

std::string WSClientConnection::maskedText(const std::string& text) const { return TransferConfigMask::mask(text); }

std::shared_ptr<ISession> WSClientConnection::session() const {
  std::lock_guard<std::mutex> guard(sessionMutex_);
  return session_;
}

void WSClientConnection::setSession(std::shared_ptr<ISession> session) {
  {
    std::lock_guard<std::mutex> guard(sessionMutex_);
    session_.swap(session);
  }
  // `session` now holds the one replaced, released here, outside the lock.
}

std::shared_ptr<ISession> WSClientConnection::takeSession() {
  std::lock_guard<std::mutex> guard(sessionMutex_);
  // The move leaves session_ empty, so of two callers only the first gets the session and the
  // second gets null.
  return std::move(session_);
}

}  // namespace client
