/*
 * Builds the request URIs of the messaging service as text, from a shared configuration. Each
 * specific compose appends the address and path, then calls the base compose, which opens the
 * query with "?", and only then adds parameters of its own with "&"; that order has to be kept.
 * The choice between http and https is made in one place, base_url, from the SSL setting and the
 * loopback test.
 */
#include "messaging/PubNubUri.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "http/Url.h"
#include "messaging/Message.h"
#include "messaging/MessageJson.h"
#include "messaging/PubNubConfig.h"

namespace messaging {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Four decimal numbers 0 to 255 joined by dots, the first 127. Shorter forms ("127.1") do not count:
// they get https, which is the safe side.
bool isLoopbackIpv4(const std::string& host) {
  int parts = 0;
  std::size_t at = 0;
  int first = -1;
  // The bound includes the size so that a trailing dot is seen as an empty part and refused: in
  // "127.0.0.1." the last round starts at 10, the size. Without that dot the last part ends at 9
  // and the next start, 10, ends the loop.
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string part = host.substr(at, dot - at);
    // Letting through only one to three digits means that stoi can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(part);
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

// The host of "host", "host:port", "[v6]", "[v6]:port"; an unbracketed IPv6 text stays whole.
std::string hostOf(const std::string& serviceUrl) {
  if (!serviceUrl.empty() && serviceUrl[0] == '[') {
    const std::size_t close = serviceUrl.find(']');
    return close == std::string::npos ? serviceUrl : serviceUrl.substr(1, close - 1);
  }
  const std::size_t colon = serviceUrl.find(':');
  // Exactly one colon marks a port: "localhost:8080" gives "localhost", while "::1" has two and is
  // returned whole.
  if (colon != std::string::npos && serviceUrl.find(':', colon + 1) == std::string::npos)
    return serviceUrl.substr(0, colon);
  return serviceUrl;
}

// The cast makes an unset heartbeat appear as 4294967295 instead of -1.
void appendUnsigned(std::string& out, std::int32_t value) { out += std::to_string(static_cast<std::uint32_t>(value)); }

}  // namespace

pub_nub_uri::pub_nub_uri(std::shared_ptr<const pub_nub_config> config) : config_(std::move(config)) {
  // Refusing null here lets the other methods dereference config_ without a check.
  if (!config_) throw std::invalid_argument("pub_nub_uri: the configuration must not be empty");
}

std::string pub_nub_uri::text() const {
  std::string out;
  write(out);
  return out;
}

bool pub_nub_uri::is_loopback_host(const std::string& serviceUrl) {
  const std::string host = lowered(hostOf(serviceUrl));
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || isLoopbackIpv4(host);
}

// True when the configuration asks for plain http to a host that is not loopback. base_url writes
// https for that same case, so the setting is overruled, not followed.
bool pub_nub_uri::plain_http_refused(const pub_nub_config& config) {
  return !config.use_ssl && !is_loopback_host(config.service_url);
}

std::string pub_nub_uri::base_url() const {
  const bool plain = !config_->use_ssl && is_loopback_host(config_->service_url);
  return (plain ? "http://" : "https://") + config_->service_url;
}

void pub_nub_uri::compose(std::string& out) const {
  out += "?pnsdk=";
  out += rest::url::encodeQuery("Tessarin-Cpp-" + config_->app_version);
  // Without an auth key the common query ends after "pnsdk"; the uuid is sent only together with a
  // key.
  if (config_->auth_key.empty()) return;
  out += "&auth=";
  out += rest::url::encodeQuery(config_->auth_key);
  out += "&uuid=";
  out += rest::url::encodeQuery(config_->uuid);
}

void pub_nub_uri::write_presence_path(std::string& out, const char* action) const {
  out += base_url();
  out += "/v2/presence/sub-key/";
  out += config_->sub_key;
  out += "/channel/";
  out += config_->channel;
  out += '/';
  out += action;
}

void pub_nub_uri::write_heartbeat_value(std::string& out) const {
  out += "&heartbeat=";
  appendUnsigned(out, config_->heartbeat);
}

void pub_nub_publish_uri::write_message(std::string& out, const std::string& messageText) const {
  // Encoded first so that its length is known for the reserve. The extra 256 is only room for the
  // other parts; a longer result still grows as needed.
  const std::string encoded = rest::url::encodeQuery(messageText);
  out.reserve(out.size() + encoded.size() + 256);
  out += base_url();
  out += "/publish/";
  out += config_->pub_key;
  out += '/';
  out += config_->sub_key;
  out += '/';
  out += config_->signature;
  out += '/';
  out += config_->channel;
  out += "/0/";
  out += encoded;
  pub_nub_uri::compose(out);
}

std::string pub_nub_publish_uri::message_text(const message& msg) {
  std::string text = message_json::compact_text(msg.to_json());
  const auto end = text.find_last_not_of(" \t\r\n");
  // For a text of nothing but blanks the search finds no end, and erasing from 0 leaves it empty.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

pub_nub_subscribe_uri::pub_nub_subscribe_uri(std::shared_ptr<const pub_nub_config> config, std::string timeToken)
    : pub_nub_uri(std::move(config)), timeToken_(std::move(timeToken)) {}

// Listens on the channel and its presence channel in one request: channel "c1" with token "5"
// gives "/c1,c1-pnpres/0/5" after the subscribe key.
void pub_nub_subscribe_uri::compose(std::string& out) const {
  out += base_url();
  out += "/subscribe/";
  out += config_->sub_key;
  out += '/';
  out += config_->channel;
  out += ',';
  out += config_->channel;
  out += "-pnpres/0/";
  out += timeToken_;
  // The qualified name selects the base version; a plain compose(out) would call this method again
  // without end.
  pub_nub_uri::compose(out);
  write_heartbeat_value(out);
}

void pub_nub_heartbeat_uri::compose(std::string& out) const {
  // For channel "c1" the path ends in "/channel/c1/heartbeat"; the query and then the heartbeat
  // value follow it.
  write_presence_path(out, "heartbeat");
  pub_nub_uri::compose(out);
  write_heartbeat_value(out);
}

void pub_nub_leave_uri::compose(std::string& out) const {
  write_presence_path(out, "leave");
  pub_nub_uri::compose(out);
}

}  // namespace messaging
