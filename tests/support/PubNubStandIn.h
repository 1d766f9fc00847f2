#pragma once
// PubNubStandIn: our own stand-in of the remote publish/subscribe messaging service, for the tests and
// benchmarks of the channels. HTTP/1.1 with keep-alive on 127.0.0.1 at a free port (LoopbackServer),
// speaking the four GET requests the channels send:
//
//   /publish/<pub>/<sub>/<signature>/<channel>/0/<encoded message>   -> [1,"Sent","<token>"]
//   /subscribe/<sub>/<channel>,<channel>-pnpres/0/<time token>        -> [[items],"<token>","<channels>"]
//   /v2/presence/sub-key/<sub>/channel/<channel>/heartbeat            -> {"status":200,...}
//   /v2/presence/sub-key/<sub>/channel/<channel>/leave                -> {"status":200,...,"action":"leave"}
//
// Channels and time tokens:
// - Every stored item (a published message, an injected message or presence event) gets the next
//   time token, a 17-digit number. A published message is stored on its channel, so a subscriber of
//   that channel receives it; presence events live on "<channel>-pnpres".
// - A subscribe with token "0" is answered at once with no items and the newest token. One with a
//   numeric token gets every item newer than it on the channels it names (in store order, element 2
//   naming each item's channel); when there is none, the poll is held until one arrives, the client
//   sends more or goes away, the stand-in stops, or `hold` passes (then: no items, the same token).
//   A token that is no number (or empty) counts as "now".
// - A client that drops its connection mid-poll ends that poll; the stand-in serves on.
//
// A request through a forwarding proxy names its target in the absolute form
// ("http://<host:port>/publish/..."): it is served as the path it names, and logged as proxied.
//
// onPublish(hook): the hook sees every publish after its message is stored and before it is answered,
// on the serving thread (the page of a test answering a message at once).
//
// Faults: arm(kind, fault) spoils the next `times` requests of that kind (-1: until disarm): answer
// `status` with `body` at once (a subscribe is then not held), or drop the connection unanswered, or,
// with status 0, answer normally after `delay`.
//
// The request log keeps every request in arrival order: its kind, connection (accept order), raw
// target, channel, time token, decoded query values and message, and what was answered. The stand-in
// never logs or keeps anything elsewhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"

class PubNubStandIn {
 public:
  enum class Kind { publish, subscribe, heartbeat, leave, other };

  struct Request {
    Kind kind = Kind::other;
    std::size_t connection = 0;
    std::string target;     // the request line's target as received
    bool proxied = false;   // the target was in the absolute form, as a client sends it to a proxy
    std::string channel;    // publish, heartbeat, leave: the channel; subscribe: the list as sent
    std::string timeToken;  // subscribe
    std::string message;    // publish: the message text, decoded
    std::map<std::string, std::string> query;  // decoded values
    int status = 0;          // answered status; 0 while not answered, -1 dropped
    std::string replyToken;  // subscribe: the token of the answer
    std::size_t replyItems = 0;
  };

  struct Fault {
    int status = 0;  // 0: the normal answer, after `delay`
    std::string body;
    bool drop = false;
    std::chrono::milliseconds delay{0};
    int times = -1;
  };

  explicit PubNubStandIn(std::chrono::milliseconds hold = std::chrono::seconds(3));
  ~PubNubStandIn();
  PubNubStandIn(const PubNubStandIn&) = delete;
  PubNubStandIn& operator=(const PubNubStandIn&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "127.0.0.1:<port>", the "serviceurl" of a configuration.
  std::string serviceUrl() const;
  // Ends every held poll and connection; the port refuses connections afterwards.
  void stop();

  // Stores an item (JSON text) on a channel; returns its token.
  std::string inject(const std::string& channel, const std::string& itemJson);
  // Stores the presence event {"action": action, ...} on "<channel>-pnpres"; returns its token.
  std::string injectPresence(const std::string& channel, const std::string& action);
  void arm(Kind kind, Fault fault);
  void disarm();
  void onPublish(std::function<void(const Request&)> hook);

  std::vector<Request> requests() const;
  std::vector<Request> requests(Kind kind) const;
  // True once `count` requests of the kind have arrived (the limit only bounds a failing test).
  bool waitForRequests(Kind kind, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // True once `count` requests of the kind have been answered (or dropped).
  bool waitForAnswers(Kind kind, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::size_t heldPolls() const;
  bool waitForHeldPolls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Connections accepted so far, and the distinct ones that carried requests of a kind.
  std::size_t connectionCount() const { return server_->connectionCount(); }
  std::size_t connectionsOf(Kind kind) const;
  // The most requests of the kind that were being handled at once.
  std::size_t mostInFlight(Kind kind) const;
  // The newest token: that of the item stored last, or the start token when none is.
  std::string newestToken() const;

 private:
  struct Item {
    std::uint64_t token;
    std::string channel;
    std::string json;
  };

  void serve(LoopbackConnection& connection);
  // Answers one request; false when the connection is to end.
  bool answer(LoopbackConnection& connection, const std::string& head);
  bool answerSubscribe(LoopbackConnection& connection, std::size_t entry, bool keepAlive);
  std::string store(const std::string& channel, const std::string& json);
  bool takeFault(Kind kind, Fault& fault);
  void finish(std::size_t entry, int status, Kind kind);
  template <typename Condition>
  bool waitFor(Condition condition, std::chrono::milliseconds limit) const;

  const std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_;
  std::uint64_t nextToken_;
  std::map<Kind, Fault> faults_;
  std::function<void(const Request&)> publishHook_;
  std::vector<Request> log_;
  std::map<Kind, std::size_t> inFlight_;
  std::map<Kind, std::size_t> mostInFlight_;
  std::size_t held_ = 0;
  bool stopping_ = false;
  std::unique_ptr<LoopbackServer> server_;
};
