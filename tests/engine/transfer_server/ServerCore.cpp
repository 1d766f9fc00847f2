/*
 * Runs a loopback server that accepts connections, gives each its own thread and plays the
 * server's part of a line-based dialogue. Each connection starts with a first line and a TLS
 * handshake, then becomes a probe, or logs on and continues as a control or a data channel. A data
 * connection finds its control session through the port number it names, in a table shared under
 * `mutex_`. Traffic passes through helpers that record it in the transcript, and answers go
 * through `respond`, which lets scripted injections surround or replace them. Stopping wakes the
 * threads through a pipe and joins them before the sessions are released.
 */
#include "tests/engine/transfer_server/ServerCore.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/engine/transfer_server/AgentControl.h"
#include "tests/engine/transfer_server/DownloadSender.h"
#include "tests/engine/transfer_server/LineText.h"
#include "tests/engine/transfer_server/UploadReceiver.h"
#include "tests/support/LoopbackSocket.h"

using linetext::startsWith;
using linetext::words;

namespace {

// The calling thread's CPU time so far.
std::int64_t threadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005, which no longer fits in 32 bits.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}


// A listener on [::1] at the port that 127.0.0.1 got, so that a peer that resolves "localhost" to
// the IPv6 loopback address finds the server too; -1 when that port is taken there or IPv6 is off.
int listenIpv6Loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Keeps this socket to IPv6 alone, since IPv4 peers belong to the listener that already holds
  // the same port number.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// `credentials_` and `nextDataPort_` are built from the member `options_`, because the parameter
// has been moved from by then. This relies on `options_` being declared before them in the class.
ServerCore::ServerCore(TransferServerOptions options)
    : options_(std::move(options)), credentials_(options_.hostName), nextDataPort_(options_.firstDataPort) {
  // One flag per injection, at the same index; the options are const, so the two lists stay in
  // step.
  injectionUsed_.assign(options_.injections.size(), false);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("transfer server: pipe failed");
  stopRead_ = fds[0];
  stopWrite_ = fds[1];
  listenFd_ = listenLoopback(16, port_);
  // The destructor does not run when a constructor throws, so the pipe has to be closed here by
  // hand.
  if (listenFd_ < 0) {
    ::close(stopRead_);
    ::close(stopWrite_);
    throw std::runtime_error("transfer server: no loopback port");
  }
  // Needs `port_` as the IPv4 listener has set it. A failure is tolerated: the server then listens
  // on IPv4 only.
  listenFd6_ = listenIpv6Loopback(port_);
  // Started last, because the accept loop reads the descriptors without a lock. The CPU time is
  // added inside the thread because the clock only measures the thread that asks.
  acceptThread_ = std::thread([this] {
    acceptLoop();
    endedThreadsCpuNs_ += threadCpuNs();
  });
}

// The pipe is closed only after `stop` has joined the threads that poll it.
ServerCore::~ServerCore() {
  stop();
  ::close(stopRead_);
  ::close(stopWrite_);
}

// Only the first call does the work; a later one returns at once and does not wait for the first
// to finish.
void ServerCore::stop() {
  if (stopped_.exchange(true)) return;
  // One byte is enough for all waiting threads: the polls on the pipe in this class never read it,
  // so the pipe stays readable.
  const char wake = 1;
  while (::write(stopWrite_, &wake, 1) < 0 && errno == EINTR) {
  }
  // Joined before the listeners are closed and the list is taken, so no descriptor is closed under
  // a running poll and no connection is added afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  if (listenFd6_ >= 0) ::close(listenFd6_);
  // The list is moved out so that the joins happen without `mutex_`, which connection threads
  // still need in order to finish; joining under the lock could deadlock. The connections
  // themselves live until this function returns, so a data thread can use its session's control
  // connection up to its own end.
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections)
    if (connection->thread.joinable()) connection->thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.clear();
}

void ServerCore::acceptLoop() {
  for (;;) {
    // The stop pipe comes first and is checked first, so a stop wins over clients that are still
    // waiting. Without an IPv6 listener the third slot is left out of the count.
    pollfd fds[3] = {{stopRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {listenFd6_, POLLIN, 0}};
    if (::poll(fds, listenFd6_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // When both listeners are ready, IPv4 is served now; the other stays readable, so the next
    // poll returns at once for it.
    const int listener = fds[1].revents ? listenFd_ : listenFd6_;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Lines go out as they are written: without it each second line of a reply waits for the client's
    // delayed acknowledgement (40 ms, seven times before an upload's data).
    const int on = 1;
    if (options_.noDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Held until the end of the pass, so the new thread cannot get through `classify` or `respond`
    // before its connection is listed and its `thread` member is set.
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = std::make_unique<Connection>();
    // The position in the list, which is also the number under which the transcript files this
    // connection's entries.
    connection->index = connections_.size();
    connection->link = std::make_unique<ServerLink>(fd, stopRead_);
    // Stays valid while the vector grows, since only the owning pointers move and not the
    // connections.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    // Whatever makes `serve` return ends the connection. The final event is recorded before
    // `drop`, so a test that sees an ordinary close can already find it in the transcript.
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      event(*raw, raw->link->dropped() ? "dropped" : "closed");
      raw->link->drop();
      endedThreadsCpuNs_ += threadCpuNs();
    });
  }
}

// --- recording -----------------------------------------------------------------------------------

ServerLink::Read ServerCore::readLine(Connection& connection, std::string& line, std::chrono::milliseconds timeout) {
  // Only a complete line is recorded; any other result goes to the caller without an entry.
  const ServerLink::Read result = connection.link->readLine(line, timeout);
  if (result == ServerLink::Read::ok) {
    TranscriptEntry entry;
    entry.connection = connection.index;
    entry.text = line;
    transcript_.add(std::move(entry));
  }
  return result;
}

// The header has four bytes: type, stream and a two-byte length with the high byte first. Length
// bytes 0x01 0x02 mean 1 * 256 + 2 = 258 bytes of payload. The casts to unsigned char keep bytes
// from 0x80 up from turning negative.
ServerLink::Read ServerCore::readElement(Connection& connection, Element& element) {
  std::string head;
  ServerLink::Read result = connection.link->readBytes(4, head);
  if (result != ServerLink::Read::ok) return result;
  element.type = static_cast<unsigned char>(head[0]);
  element.stream = static_cast<unsigned char>(head[1]);
  const std::size_t length = (std::size_t{static_cast<unsigned char>(head[2])} << 8) | static_cast<unsigned char>(head[3]);
  result = connection.link->readBytes(length, element.payload);
  if (result != ServerLink::Read::ok) return result;
  TranscriptEntry entry;
  entry.connection = connection.index;
  entry.kind = EntryKind::element;
  entry.elementType = element.type;
  entry.stream = element.stream;
  entry.length = element.payload.size();
  // Data payloads are kept only on request, but `length` is recorded either way.
  if (element.type != wire::data || options_.keepDataPayloads) entry.payload = element.payload;
  transcript_.add(std::move(entry));
  // Reported only after the whole payload has been read, so the next read starts at a header again
  // and the dialogue can go on.
  if (length > wire::maxElementPayload) fault(connection, "element with a payload of " + std::to_string(length) + " bytes");
  return result;
}

bool ServerCore::sendOnControl(const std::string& line) {
  // The loop runs to the end on purpose, so the last control connection in the list wins. The line
  // is sent after the lock is released, so a slow write does not hold up the other threads.
  Connection* control = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& connection : connections_)
      if (connection->channel == Channel::control) control = connection.get();
  }
  return control != nullptr && sendLine(*control, line);
}

bool ServerCore::sendLine(Connection& connection, const std::string& line) {
  // The entry is made before the write, so whoever has received the line can count on finding it
  // in the transcript. A line whose write fails is recorded too.
  TranscriptEntry entry;
  entry.connection = connection.index;
  entry.direction = Direction::sent;
  entry.text = line;
  transcript_.add(std::move(entry));
  return connection.link->write(line + "\n");
}

bool ServerCore::sendElement(Connection& connection, int type, int stream, const std::string& payload) {
  TranscriptEntry entry;
  entry.connection = connection.index;
  entry.direction = Direction::sent;
  entry.kind = EntryKind::element;
  entry.elementType = type;
  entry.stream = stream;
  entry.length = payload.size();
  if (type != wire::data || options_.keepDataPayloads) entry.payload = payload;
  transcript_.add(std::move(entry));
  return connection.link->write(wire::element(type, stream, payload));
}

void ServerCore::event(Connection& connection, const std::string& text) {
  TranscriptEntry entry;
  entry.connection = connection.index;
  entry.kind = EntryKind::event;
  entry.text = text;
  transcript_.add(std::move(entry));
}

// Only records; the caller decides whether the connection goes on.
void ServerCore::fault(Connection& connection, const std::string& text) {
  TranscriptEntry entry;
  entry.connection = connection.index;
  entry.kind = EntryKind::fault;
  entry.text = text;
  transcript_.add(std::move(entry));
}

// Must run before the `respond` that should see the new channel, because injections are matched
// against `connection.channel`. It also arms the planned link faults of this channel.
void ServerCore::classify(Connection& connection, Channel channel) {
  transcript_.classify(connection.index, channel);
  std::lock_guard<std::mutex> lock(mutex_);
  connection.channel = channel;
  // Counts from 0 for each channel: the first classification as data has occurrence 0, the next
  // has 1.
  const std::size_t occurrence = kindCounts_[channel]++;
  for (const LinkFault& planned : options_.faults) {
    if (planned.channel != channel || planned.occurrence != occurrence) continue;
    // UINT64_MAX means that this limit is not planned. The three checks are independent, so one
    // planned fault can set several limits.
    if (planned.dropAfterSent != UINT64_MAX) connection.link->limitSent(planned.dropAfterSent);
    if (planned.dropAfterReceived != UINT64_MAX) connection.link->limitReceived(planned.dropAfterReceived);
    if (planned.stallAfterSent != UINT64_MAX)
      connection.link->stallSent(planned.stallAfterSent, [this, &connection] { event(connection, "stalled"); });
  }
}

std::vector<std::string> ServerCore::itcParameters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return itcParameters_;
}

std::vector<std::string> ServerCore::packageLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packageLines_;
}

void ServerCore::addPackageLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  packageLines_.push_back(line);
}

// Matching is done first, under the lock; writing and `answer` follow without it, because both may
// block. A null `line` means that an element is being answered, and then `elementType` decides.
bool ServerCore::respond(Connection& connection, const std::string* line, int elementType,
                         const std::function<bool()>& answer) {
  // These pointers lead into the const options, so they remain valid after the lock is released.
  std::vector<const Injection*> matched;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < options_.injections.size(); ++i) {
      const Injection& injection = options_.injections[i];
      if (injection.once && injectionUsed_[i]) continue;
      // An injection for `Channel::unknown` applies on every channel.
      if (injection.channel != Channel::unknown && injection.channel != connection.channel) continue;
      // A line injection has `onElement` -1 and matches by prefix: "{" hits the request {
      // "command" : "hostinfo" }.
      const bool hit = line ? injection.onElement == -1 && startsWith(*line, injection.onLine)
                            : injection.onElement == elementType;
      if (!hit) continue;
      // Marked as used on the match, even if a stall or a failed write then keeps its bytes from
      // being sent.
      injectionUsed_[i] = true;
      matched.push_back(&injection);
    }
  }
  bool replaced = false;
  for (const Injection* injection : matched) {
    // Injections listed before the stall have already been written; those after it and the answer
    // are not sent.
    if (injection->when == Injection::When::stall) {
      event(connection, "stalled");
      connection.link->stall();
      return false;
    }
    if (injection->when == Injection::When::instead) replaced = true;
    if (injection->when == Injection::When::before || injection->when == Injection::When::instead) {
      event(connection, "injected " + injection->bytes);
      if (!connection.link->write(injection->bytes)) return false;
    }
  }
  // With a replacement, `answer` does not run at all, including any handshake inside it, yet the
  // result is still true and the caller goes on as if it had answered.
  if (!replaced && !answer()) return false;
  for (const Injection* injection : matched) {
    if (injection->when != Injection::When::after) continue;
    event(connection, "injected " + injection->bytes);
    if (!connection.link->write(injection->bytes)) return false;
  }
  return true;
}

// --- connection start, TLS and logon ---------------------------------------------------------------

bool ServerCore::startTls(Connection& connection, const std::string& itcWord) {
  std::string error;
  // TLS 1.3 is offered only for "high", because the other words ask for ciphers without
  // encryption, which TLS 1.3 does not have in its standard suites.
  ssl_ctx_st* context = credentials_.context(options_.allowTls13 && itcWord == "high");
  if (!connection.link->acceptTls(context, ServerCredentials::cipherListFor(itcWord), error)) {
    event(connection, "tls failed: " + error);
    return false;
  }
  event(connection, "tls " + connection.link->tlsDescription());
  // "off" still makes the full handshake; only afterwards do both sides go on in plain text on the
  // same socket.
  if (itcWord == "off") {
    connection.link->dropTls();
    event(connection, "plain");
  }
  return true;
}

// The order is fixed: the first line still travels inside the old TLS session, and the second must
// follow its end to go out in plain text.
bool ServerCore::restartTls(Connection& connection, const std::string& itcWord) {
  if (!sendLine(connection, "launching execution interface")) return false;
  connection.link->endTlsForRestart();
  if (!sendLine(connection, "reinitializeSSL")) return false;
  // Alert records from the old session may still arrive ahead of the new handshake, which could
  // not start with them in the way.
  if (!connection.link->skipAlertRecords()) {
    event(connection, "tls restart failed: the peer sent no new handshake");
    return false;
  }
  std::string error;
  ssl_ctx_st* context = credentials_.context(options_.allowTls13 && itcWord == "high");
  if (!connection.link->acceptTls(context, ServerCredentials::cipherListFor(itcWord), error)) {
    event(connection, "tls restart failed: " + error);
    return false;
  }
  event(connection, "tls restarted " + connection.link->tlsDescription());
  return true;
}

// Takes one connection from its first line to its end. Each step returns as soon as a read, an
// answer or a handshake fails, and the thread then closes the link.
void ServerCore::serve(Connection& connection) {
  std::string line;
  if (readLine(connection, line) != ServerLink::Read::ok) return;
  const bool probe = line == "serverconnect";
  const std::vector<std::string> parts = words(line);
  if (probe) {
    connection.itcWord = "high";
    // A direct probe is known from its first line, so probe injections can already match it. A
    // relayed one is known only after TLS; its first line matches only injections for
    // `Channel::unknown`.
    classify(connection, Channel::probe);
  } else if (parts.size() == 4 && parts[0] == "connect" && parts[2] == "itc" &&
             (parts[3] == "high" || parts[3] == "none" || parts[3] == "off")) {
    connection.itcWord = parts[3];
  } else {
    fault(connection, "unexpected first line: " + line);
    return;
  }
  const bool started = respond(connection, &line, -1, [&] {
    // Waits on the stop pipe instead of sleeping, so a stop cuts the delay short. Only the result
    // 0, the full delay without a stop, lets the handshake begin.
    if (options_.tlsReplyDelay.count() > 0) {
      pollfd stop{stopRead_, POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(options_.tlsReplyDelay.count())) != 0) return false;
    }
    return sendLine(connection, "initiateSSLhandshake") && startTls(connection, connection.itcWord);
  });
  if (!started) return;
  if (readLine(connection, line) != ServerLink::Read::ok) return;
  // A relayed probe starts like any other connection and shows itself by sending JSON where a
  // logon line would stand.
  if (probe || startsWith(line, "{")) {
    classify(connection, Channel::probe);
    serveProbe(connection, line);
    return;
  }
  if (!logon(connection, line)) return;
  if (readLine(connection, line) != ServerLink::Read::ok) return;
  // The line that tells control from data has already been consumed, so it is handed on to the
  // code that takes over.
  if (startsWith(line, "ZDX_") || startsWith(line, "execute ")) {
    AgentControl(*this, connection).run(line);
  } else if (startsWith(line, "agent_portconnect ")) {
    serveData(connection, line);
  } else {
    fault(connection, "unexpected line after the logon: " + line);
  }
}

// Only reserves a number: no socket is opened for the port. The session is in the table before the
// caller can announce the port, so a quick data connection finds it.
std::shared_ptr<AgentSession> ServerCore::newSession(Connection& control) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto session = std::make_shared<AgentSession>();
  session->dataPort = nextDataPort_++;
  session->control = &control;
  sessions_[session->dataPort] = session;
  return session;
}

void ServerCore::serveData(Connection& connection, const std::string& portLine) {
  // 18 is the length of "agent_portconnect " with its space.
  const std::string port = portLine.substr(18);
  std::shared_ptr<AgentSession> session;
  // At most nine digits pass, so the largest value, 999999999, fits in an int and `stoi` cannot
  // throw.
  if (!port.empty() && port.size() < 10 && port.find_first_not_of("0123456789") == std::string::npos) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(std::stoi(port));
    if (found != sessions_.end()) session = found->second;
  }
  if (!session) {
    fault(connection, "agent_portconnect to a port no agent announced: " + port);
    sendLine(connection, "zdx_pc: no agent listens on data port " + port);
    return;
  }
  // Comes after the port check, so a refused connection does not count as a data channel, and
  // before `respond`, so data injections can match.
  classify(connection, Channel::data);
  const bool started = respond(connection, &portLine, -1, [&] {
    // With "off" the connection is already plain, so there is no TLS session to restart.
    if (connection.itcWord != "off" && !restartTls(connection, connection.itcWord)) return false;
    return sendLine(connection, "#data_channel_started");
  });
  if (!started) return;
  // Copied under the session's lock, which is released before the transfer because the transfer
  // runs for as long as the data flows. The direction has to be set in the session by this point.
  bool clientSends;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    clientSends = session->clientSends;
  }
  if (clientSends) UploadReceiver(*this, connection, *session).run();
  else DownloadSender(*this, connection, *session).run();
}

bool ServerCore::nextElement(Connection& connection, Element& element) {
  if (readElement(connection, element) != ServerLink::Read::ok) return false;
  if (!wire::isKnownElementType(element.type))
    fault(connection, "element of unknown type " + std::to_string(element.type));
  // Streams 0 and 1 are the valid ones. Neither fault ends the loop of the caller; only a failed
  // read does.
  if (element.stream > 1)
    fault(connection, "element of type " + std::to_string(element.type) + " on stream " + std::to_string(element.stream));
  return true;
}

bool ServerCore::logon(Connection& connection, const std::string& userLine) {
  // user "<name>" version=<n>
  const std::string head = "user \"";
  const std::size_t close = userLine.find('"', head.size());
  // For user "bob" version=24 the closing quote is at index 9, " version=" fills 10 to 18 and the
  // digits start at 19, which is `close + 10`. The last condition demands at least one digit. The
  // check for npos comes before any arithmetic on `close`.
  const bool wellFormed = startsWith(userLine, head) && close != std::string::npos &&
                          startsWith(userLine.substr(close + 1), " version=") &&
                          userLine.find_first_not_of("0123456789", close + 10) == std::string::npos &&
                          userLine.size() > close + 10;
  if (!wellFormed) {
    fault(connection, "unexpected logon line: " + userLine);
    sendLine(connection, "login rejected");
    return false;
  }
  const std::string user = userLine.substr(head.size(), close - head.size());
  if (!respond(connection, &userLine, -1, [&] {
        return sendLine(connection, "user=" + user) && sendLine(connection, "version=24") &&
               sendLine(connection, "domain=" + options_.domain);
      }))
    return false;

  // The parameters may be spread over several lines; they are joined without a separator until
  // "userdata " ends the loop.
  std::string pieces;
  std::string line;
  for (;;) {
    if (readLine(connection, line) != ServerLink::Read::ok) return false;
    if (startsWith(line, "itc_param ")) {
      pieces += line.substr(10);
      // The protocol has no reply here, so the answer does nothing; the call only gives injections
      // their chance.
      if (!respond(connection, &line, -1, [] { return true; })) return false;
      continue;
    }
    if (!startsWith(line, "userdata ")) {
      fault(connection, "unexpected logon line: " + line);
      sendLine(connection, "login rejected");
      return false;
    }
    break;
  }
  {
    // Stored before the password is checked, so a rejected logon leaves its entry as well.
    std::lock_guard<std::mutex> lock(mutex_);
    itcParameters_.push_back(pieces);
  }
  const std::optional<std::string> encrypted = wire::base64Decode(line.substr(9));
  // Bad base64 and a failed decryption both end up as an empty `password`. That is a fault, while
  // a wrong password is only recorded as a rejected logon.
  const std::optional<std::string> password = encrypted ? credentials_.decryptPassword(*encrypted) : std::nullopt;
  if (!password) fault(connection, "userdata that does not decrypt with the server key");
  // With no user configured, any name is accepted and the password alone decides.
  const bool accepted = password && *password == options_.password && (options_.user.empty() || user == options_.user);
  event(connection, (accepted ? "logon accepted " : "logon rejected ") + user);
  const bool answered = respond(connection, &line, -1, [&] {
    if (!accepted) return sendLine(connection, "login rejected");
    if (!options_.logonItcParams.empty()) {
      std::string block;
      // Appends a backslash and the letter n, not a line feed, so the block stays one line: pieces
      // a and b become a\nb\n.
      for (const std::string& piece : options_.logonItcParams) block += piece + "\\n";
      if (!sendLine(connection, "itc_param " + block)) return false;
    }
    return sendLine(connection, "userdata-ok");
  });
  // A rejection that was sent successfully also counts as answered, so `accepted` has to be
  // checked as well.
  return answered && accepted;
}

void ServerCore::serveProbe(Connection& connection, const std::string& request) {
  // Blanks and tabs are removed before the comparison, so { "command" : "hostinfo" } and the form
  // without spaces are the same request.
  std::string compact;
  for (char c : request)
    if (c != ' ' && c != '\t') compact += c;
  const bool hostinfo = compact == "{\"command\":\"hostinfo\"}";
  if (!hostinfo) fault(connection, "unexpected probe request: " + request);
  const bool answered = respond(connection, &request, -1, [&] {
    return sendLine(connection, hostinfo ? "{ \"hostinfo\" : { \"hostname\" : \"" + options_.hostName + "\" } }"
                                         : std::string("{ \"error\" : \"unknown command\" }"));
  });
  if (!answered) return;
  // The probe ends when the peer closes; until then each further line is recorded as a fault and
  // gets no answer.
  std::string line;
  while (readLine(connection, line) == ServerLink::Read::ok) fault(connection, "line after the probe answer: " + line);
}
