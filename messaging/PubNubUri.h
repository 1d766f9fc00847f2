#pragma once
// The request URIs of the remote messaging service, one class per kind of request, all made from one
// messaging::pub_nub_config. Every request is an HTTP GET; the channels turn a URI text into a request
// (rest::http_client::get) or re-aim a kept request at it (rest::http_request::prepare).
//
//   publish    <base>/publish/<pub_key>/<sub_key>/<signature>/<channel>/0/<message text, encoded><query>
//   subscribe  <base>/subscribe/<sub_key>/<channel>,<channel>-pnpres/0/<time token><query>&heartbeat=<h>
//   heartbeat  <base>/v2/presence/sub-key/<sub_key>/channel/<channel>/heartbeat<query>&heartbeat=<h>
//   leave      <base>/v2/presence/sub-key/<sub_key>/channel/<channel>/leave<query>
//
// - <base> is the scheme and `service_url` (Guarantees below). <query> is "?pnsdk=Tessarin-Cpp-" +
//   `app_version`, then, only when `auth_key` is not empty, "&auth=" + `auth_key` + "&uuid=" + `uuid`:
//   the client identity travels only together with a token. <h> is `heartbeat` as an unsigned decimal
//   number (4294967295 without a configured heartbeat).
// - Every query value, and the message text, goes through the unreserved-set encoder
//   (rest::url::encodeQuery: letters, digits and "-._~" stay, every other byte becomes "%XX"), so a
//   token holding "+", "/", "=" or "&" arrives as it was given. Keys, signature, channel name and time
//   token are written as given; an empty one leaves an empty path segment (an empty time token puts
//   "/0/" right before the "?").
// - The message text of a message is the compact JSON of its to_json (a part writes its content as a
//   JSON string) without the writer's final line break.
//
// Guarantees:
// - The scheme is "https://" unless `use_ssl` is false and `service_url` names a loopback host
//   (127.0.0.0/8, ::1 or localhost, with or without a port): plain http never leaves the machine.
//   plain_http_refused tells a channel when a false `use_ssl` was overridden, so that it can say so once.
// - Building a URI never fails and never logs: the texts may carry a token.

#include <memory>
#include <string>

namespace messaging {

class message;
struct pub_nub_config;

class pub_nub_uri {
 public:
  // Throws std::invalid_argument for an empty configuration.
  explicit pub_nub_uri(std::shared_ptr<const pub_nub_config> config);
  virtual ~pub_nub_uri() = default;

  // Appends the URI of this kind to `out`.
  virtual void write(std::string& out) const { compose(out); }
  std::string text() const;

  // The scheme and `service_url`, e.g. "https://origin.example:8443".
  std::string base_url() const;

  // True for "localhost", a dotted IPv4 address in 127.0.0.0/8 and ::1, each with an optional port
  // (an IPv6 address in brackets).
  static bool is_loopback_host(const std::string& serviceUrl);
  // True when `use_ssl` is false for a host that is not loopback: the URIs use https all the same.
  static bool plain_http_refused(const pub_nub_config& config);

 protected:
  // This class's own part; for the base, the common query alone.
  virtual void compose(std::string& out) const;
  // "<base>/v2/presence/sub-key/<sub_key>/channel/<channel>/<action>".
  void write_presence_path(std::string& out, const char* action) const;
  // "&heartbeat=<h>".
  void write_heartbeat_value(std::string& out) const;

  const std::shared_ptr<const pub_nub_config> config_;
};

class pub_nub_publish_uri : public pub_nub_uri {
 public:
  using pub_nub_uri::pub_nub_uri;

  // Appends the publish URI of a message text.
  void write_message(std::string& out, const std::string& messageText) const;
  // The text that a publish carries: compact JSON, no final line break.
  static std::string message_text(const message& msg);
};

class pub_nub_subscribe_uri : public pub_nub_uri {
 public:
  pub_nub_subscribe_uri(std::shared_ptr<const pub_nub_config> config, std::string timeToken);

 protected:
  void compose(std::string& out) const override;

 private:
  const std::string timeToken_;
};

class pub_nub_heartbeat_uri : public pub_nub_uri {
 public:
  using pub_nub_uri::pub_nub_uri;

 protected:
  void compose(std::string& out) const override;
};

class pub_nub_leave_uri : public pub_nub_heartbeat_uri {
 public:
  using pub_nub_heartbeat_uri::pub_nub_heartbeat_uri;

 protected:
  void compose(std::string& out) const override;
};

}  // namespace messaging
