/*
 * Plays a publish/subscribe service with long polls over HTTP on a loopback port. serve() reads
 * the requests of a connection, and answer() classifies each by its path, logs it, applies an
 * armed fault and replies. Publishes and injected items both go through store(), which numbers
 * them and wakes held polls. One mutex guards items, log, counters and faults, and changed_
 * signals new items and log changes to the polls and to the waiting tests. A logged request must
 * leave the in-flight count exactly once, through finish() or the closed branch of
 * answerSubscribe().
 */
#include "tests/support/PubNubStandIn.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace {

// Tokens count up from here, so none that is handed out equals "0", which a subscriber sends to
// ask for a starting point.
constexpr std::uint64_t FIRST_TOKEN = 16000000000000000ull;
// Items kept for late pollers; older ones are forgotten, as a real service forgets.
constexpr std::size_t KEPT_ITEMS = 4096;
// How often a held poll looks at its connection.
constexpr std::chrono::milliseconds HOLD_SLICE{20};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; anything else (a lone "%", "+") stays as it is.
std::string decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end of the text
    // is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Empty parts are kept, and the result has at least one element: "/a/b" gives "", "a", "b". The
// segment numbers in answer() depend on this.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Looks for "close" only up to the end of the Connection line; at + 2 steps over the line break
// that the match itself starts with.
bool asksToClose(const std::string& head) {
  const std::string lower = lowered(head);
  const auto at = lower.find("\r\nconnection:");
  return at != std::string::npos && lower.find("close", at) < lower.find("\r\n", at + 2);
}

// Nineteen digits are the limit because the largest such number still fits in 64 bits, so
// std::stoull cannot overflow on an accepted token.
bool isNumber(const std::string& text) {
  return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Content-Length tells the client where the body ends, which it needs when the connection stays
// open for another request.
std::string httpReply(int status, const std::string& body, bool keepAlive) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
         "\r\nContent-Type: text/javascript; charset=\"UTF-8\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + body;
}

}  // namespace

PubNubStandIn::PubNubStandIn(std::chrono::milliseconds hold) : hold_(hold), nextToken_(FIRST_TOKEN) {
  server_ = std::make_unique<LoopbackServer>([this](LoopbackConnection& connection) { serve(connection); });
}

PubNubStandIn::~PubNubStandIn() { stop(); }

std::string PubNubStandIn::serviceUrl() const { return "127.0.0.1:" + std::to_string(port()); }

void PubNubStandIn::stop() {
  {
    // The flag is set under the mutex so that a poll between its check and its wait cannot miss
    // it. Held polls then answer at once instead of using up their hold time, before the server is
    // stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
}

std::string PubNubStandIn::store(const std::string& channel, const std::string& json) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Incremented before use, so nextToken_ is the token of the newest item and items_ stays
    // sorted by token.
    const std::uint64_t value = ++nextToken_;
    items_.push_back(Item{value, channel, json});
    if (items_.size() > KEPT_ITEMS) items_.pop_front();
    token = std::to_string(value);
  }
  changed_.notify_all();
  return token;
}

std::string PubNubStandIn::inject(const std::string& channel, const std::string& itemJson) {
  return store(channel, itemJson);
}

std::string PubNubStandIn::injectPresence(const std::string& channel, const std::string& action) {
  return store(channel + "-pnpres",
               "{\"action\":\"" + action + "\",\"uuid\":\"page\",\"occupancy\":1,\"timestamp\":1700000000}");
}

void PubNubStandIn::arm(Kind kind, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[kind] = std::move(fault);
}

void PubNubStandIn::onPublish(std::function<void(const Request&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  publishHook_ = std::move(hook);
}

void PubNubStandIn::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Copies the armed fault out and uses up one of its times: with times 2, the second take removes
// it. A fault armed with times 0 is not counted down and stays until disarm() or another arm() of
// that kind.
bool PubNubStandIn::takeFault(Kind kind, Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = faults_.find(kind);
  if (found == faults_.end()) return false;
  fault = found->second;
  if (found->second.times > 0 && --found->second.times == 0) faults_.erase(found);
  return true;
}

std::vector<PubNubStandIn::Request> PubNubStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<PubNubStandIn::Request> PubNubStandIn::requests(Kind kind) const {
  std::vector<Request> found;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Request& request : log_)
    if (request.kind == kind) found.push_back(request);
  return found;
}

// The condition runs with mutex_ held, so it must read the members directly and not call the
// public getters, which lock it again. It is checked again when changed_ is signalled; false means
// the limit passed first.
template <typename Condition>
bool PubNubStandIn::waitFor(Condition condition, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return condition(); });
}

bool PubNubStandIn::waitForRequests(Kind kind, std::size_t count, std::chrono::milliseconds limit) const {
  return waitFor(
      [&] { return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const Request& r) {
                     return r.kind == kind;
                   })) >= count; },
      limit);
}

// A dropped request or a poll whose client went away has status -1 and counts as answered here
// too.
bool PubNubStandIn::waitForAnswers(Kind kind, std::size_t count, std::chrono::milliseconds limit) const {
  return waitFor(
      [&] { return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const Request& r) {
                     return r.kind == kind && r.status != 0;
                   })) >= count; },
      limit);
}

std::size_t PubNubStandIn::heldPolls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

bool PubNubStandIn::waitForHeldPolls(std::size_t count, std::chrono::milliseconds limit) const {
  // Compares for equality, so a test can also wait for the held polls to fall back to 0.
  return waitFor([&] { return held_ == count; }, limit);
}

// Counts distinct connections, so a client that reuses one connection for many requests of this
// kind gives 1.
std::size_t PubNubStandIn::connectionsOf(Kind kind) const {
  std::vector<std::size_t> seen;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Request& request : log_)
    if (request.kind == kind && std::find(seen.begin(), seen.end(), request.connection) == seen.end())
      seen.push_back(request.connection);
  return seen.size();
}

std::size_t PubNubStandIn::mostInFlight(Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = mostInFlight_.find(kind);
  return found == mostInFlight_.end() ? 0 : found->second;
}

std::string PubNubStandIn::newestToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(nextToken_);
}

void PubNubStandIn::serve(LoopbackConnection& connection) {
  for (;;) {
    const std::string head = connection.readRequest();
    if (head.empty()) return;
    // A keep-alive connection of a benchmark carries many requests: keep only what is unread.
    connection.forgetConsumed();
    if (!answer(connection, head)) return;
  }
}

// The log and the count of requests in flight change before the answer goes out, so that a client
// that has its answer finds them up to date.
void PubNubStandIn::finish(std::size_t entry, int status, Kind kind) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_[entry].status = status;
    --inFlight_[kind];
  }
  changed_.notify_all();
}

bool PubNubStandIn::answer(LoopbackConnection& connection, const std::string& head) {
  Request request;
  request.connection = connection.index();
  const std::size_t lineEnd = head.find("\r\n");
  const std::vector<std::string> line = split(head.substr(0, lineEnd), ' ');
  request.target = line.size() > 1 ? line[1] : std::string();
  std::string origin = request.target;
  const std::size_t authority = origin.rfind("http://", 0) == 0 ? 7 : std::string::npos;
  if (authority != std::string::npos) {
    request.proxied = true;
    const std::size_t slash = origin.find('/', authority);
    origin = slash == std::string::npos ? "/" : origin.substr(slash);
  }
  const std::size_t question = origin.find('?');
  const std::string path = origin.substr(0, question);
  if (question != std::string::npos)
    for (const std::string& item : split(origin.substr(question + 1), '&')) {
      const std::size_t equals = item.find('=');
      // Split first and decoded afterwards, so "%26" or "%3D" inside a value does not act as a
      // separator: "a=1%262" gives a the value "1&2". For a repeated name the last value wins.
      request.query[decoded(item.substr(0, equals))] =
          equals == std::string::npos ? std::string() : decoded(item.substr(equals + 1));
    }
  const std::vector<std::string> segments = split(path, '/');  // segments[0] is the empty text before "/"
  // "/publish/p/s/0/ch/0/msg" gives 8 segments with the channel at 5 and the message at 7. The
  // message is decoded only after the split, so a "%2F" in it adds no segment. Channels stay as
  // written, so publisher and subscriber must spell them alike.
  if (segments.size() == 8 && segments[1] == "publish" && segments[6] == "0") {
    request.kind = Kind::publish;
    request.channel = segments[5];
    request.message = decoded(segments[7]);
  } else if (segments.size() == 6 && segments[1] == "subscribe" && segments[4] == "0") {
    // "/subscribe/s/a,b/0/123" gives 6 segments: the channel list "a,b" at 3 and the token "123"
    // at 5.
    request.kind = Kind::subscribe;
    request.channel = segments[3];
    request.timeToken = segments[5];
  } else if (segments.size() == 8 && segments[1] == "v2" && segments[2] == "presence" && segments[3] == "sub-key" &&
             segments[5] == "channel" && (segments[7] == "heartbeat" || segments[7] == "leave")) {
    request.kind = segments[7] == "heartbeat" ? Kind::heartbeat : Kind::leave;
    request.channel = segments[6];
  }
  const bool keepAlive = !asksToClose(head);
  const Kind kind = request.kind;

  std::size_t entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index rather than a reference, because other connections append to log_ while this
    // request is being answered and may move its elements.
    entry = log_.size();
    log_.push_back(request);
    mostInFlight_[kind] = std::max(mostInFlight_[kind], ++inFlight_[kind]);
  }
  changed_.notify_all();

  Fault fault;
  // Faults come after logging, so a dropped request still shows up in the log.
  if (takeFault(kind, fault)) {
    if (fault.drop) {
      finish(entry, -1, kind);
      connection.reset();
      return false;
    }
    if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
    // A fault with status 0 only delays: the request goes on to its regular answer below.
    if (fault.status != 0) {
      finish(entry, fault.status, kind);
      return connection.send(httpReply(fault.status, fault.body, keepAlive)) && keepAlive;
    }
  }

  std::string body;
  switch (kind) {
    case Kind::subscribe:
      // answerSubscribe() calls finish() itself, since a poll may end without a reply.
      return answerSubscribe(connection, entry, keepAlive);
    case Kind::publish: {
      // The item is stored before the publisher is answered, so a held poll may deliver it first.
      // The hook then runs without the mutex and before finish(), so it can inject items while
      // this publish still counts as in flight.
      body = "[1,\"Sent\",\"" + store(request.channel, request.message) + "\"]";
      std::function<void(const Request&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = publishHook_;
      }
      if (hook) hook(request);
      break;
    }
    case Kind::heartbeat:
      body = "{\"status\":200,\"message\":\"OK\",\"service\":\"Presence\"}";
      break;
    case Kind::leave:
      body = "{\"status\":200,\"message\":\"OK\",\"action\":\"leave\",\"service\":\"Presence\"}";
      break;
    case Kind::other: {
      finish(entry, 404, kind);
      return connection.send(httpReply(404, "{\"status\":404,\"error\":true}", keepAlive)) && keepAlive;
    }
  }
  finish(entry, 200, kind);
  return connection.send(httpReply(200, body, keepAlive)) && keepAlive;
}

bool PubNubStandIn::answerSubscribe(LoopbackConnection& connection, std::size_t entry, bool keepAlive) {
  std::vector<std::string> channels;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channels = split(log_[entry].channel, ',');
    token = log_[entry].timeToken;
  }
  std::vector<const Item*> found;
  std::string items, names, replyToken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Token "0" is a first subscribe: it gets the current token at once and no items, and the
    // client polls on from there.
    if (token == "0") {
      replyToken = std::to_string(nextToken_);
    } else {
      // A token that is not a number counts as the newest one, so that poll sees only items stored
      // from now on.
      const std::uint64_t since = isNumber(token) ? std::stoull(token) : nextToken_;
      const auto deadline = std::chrono::steady_clock::now() + hold_;
      // The mutex is not released before the first wait, so a poll that finds items at once is
      // never seen as held from outside.
      ++held_;
      changed_.notify_all();
      for (;;) {
        for (const Item& item : items_)
          if (item.token > since && std::find(channels.begin(), channels.end(), item.channel) != channels.end())
            found.push_back(&item);
        if (!found.empty() || stopping_ || std::chrono::steady_clock::now() >= deadline) break;
        // Waits in slices because changed_ does not tell when the client hangs up. With 5 ms left
        // of the hold it waits 5 ms, otherwise at most HOLD_SLICE.
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(HOLD_SLICE, deadline - std::chrono::steady_clock::now()));
        // The connection is checked without the mutex, so publishers are not blocked meanwhile. An
        // item stored in that gap is found by the next scan.
        lock.unlock();
        const LoopbackConnection::Input input = connection.pollInput();
        lock.lock();
        if (input == LoopbackConnection::Input::closed) {
          // Does by hand what finish() would do, because the mutex is already held here and
          // finish() locks it itself.
          --held_;
          --inFlight_[Kind::subscribe];
          log_[entry].status = -1;
          changed_.notify_all();
          return false;
        }
        // Leaves without another scan; an item that has just arrived is not lost, since the reply
        // then repeats the client's own token.
        if (input == LoopbackConnection::Input::more) break;  // the client moved on: answer now
      }
      --held_;
      // With nothing found the client gets its own token back. Otherwise the last item sets it:
      // after token 5, matching items 6 and 8 give 8. The pointers in found are valid because the
      // mutex has been held since the scan that filled it.
      replyToken = std::to_string(since);
      for (const Item* item : found) {
        items += (items.empty() ? "" : ",") + item->json;
        // One channel name per item, in the same order, so two items of channel a give "a,a".
        names += (names.empty() ? "" : ",") + item->channel;
        replyToken = std::to_string(item->token);
      }
    }
    // Logged before finish() sets the status, so a test woken by waitForAnswers() finds the
    // reply's token and item count in place.
    log_[entry].replyToken = replyToken;
    log_[entry].replyItems = found.size();
  }
  const std::string body =
      found.empty() ? "[[],\"" + replyToken + "\"]" : "[[" + items + "],\"" + replyToken + "\",\"" + names + "\"]";
  finish(entry, 200, Kind::subscribe);
  return connection.send(httpReply(200, body, keepAlive)) && keepAlive;
}
