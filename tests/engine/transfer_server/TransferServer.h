#pragma once
// The test transfer server: the far side of the engine's control and data channels (the server's
// process controller and the agent it starts), and the load balancer that the engine probes. It
// listens on 127.0.0.1 at a free port, serves every connection on a thread of its own and records
// every line and element in a transcript (Transcript.h). It never sends to anything but the
// loopback peer that connected to it.
//
// It also listens on [::1] at the same port when that port is free there, for a peer that resolves
// "localhost" to the IPv6 loopback address. The constructor starts listening; stop() or the
// destructor closes every connection and joins every thread. The options are fixed at construction;
// the accessors are thread-safe. Connections are plain TCP: the engine's UDP transport and HTTP
// tunnel are not served here.
//
// Every connection begins the same way:
//   <- "connect <host> itc <high|none|off>"        -> "initiateSSLhandshake"     (then TLS, server side)
//   <- `user "<user>" version=<n>`                  -> "user=<user>", "version=24", "domain=<domain>"
//   <- "itc_param <piece>" ...  "userdata <base64>" -> "userdata-ok" or "login rejected"
// The pieces of the "itc_param " lines are joined and kept (not parsed); "userdata" is the password
// encrypted with the server certificate's RSA key (PKCS#1 v1.5), compared with the configured one.
// The first line after the logon tells the kind of connection:
//   control  the "ZDX_" lines and "execute <agent> -<source|target> ... -encryption <word> ..."; for
//            "high" and "none" the agent answers "launching execution interface", ends TLS with one
//            close_notify, sends "reinitializeSSL" in plain text and takes a new handshake on the same
//            socket; then "#agent_do_heartbeats", "#get_package", the package definition up to
//            "End_Of_Transaction", "hostname: <host>", "data_channel_port: <K>", "#agent_started",
//            and "#agent_heartbeat" every heartbeat interval until the transfer completes. The
//            engine's agent commands ("command: <n>BROKERCMD ...", "command: <n>setbwlimits ...")
//            must be numbered 0, 1, 2, ...; "command: heartbeat" and "command: postpackage <word>"
//            carry no number; "postpackage normal" is answered "command: complete 0", "postpackage
//            error" "command: complete 32". Empty lines (an agent command's second newline) pass.
//   data     "agent_portconnect <K>" binds the connection to the control session that announced K
//            (no port K is ever opened); the same TLS restart for "high" and "none"; then
//            "#data_channel_started" and data elements only: an upload (package "push") is received
//            into root/<tgt_directory>/<name>, a download (package "pull") is served from root.
//   probe    "serverconnect" instead of "connect", or a JSON line instead of the logon: after the
//            TLS handshake `{ "command" : "hostinfo" }` is answered with
//            `{ "hostinfo" : { "hostname" : "<host>" } }`.
//
// Choices the engine's side leaves open, made here:
// - TLS: TLS 1.2 without session tickets (so that nothing follows a handshake; the "off" mode goes
//   plain right after it); TLS 1.3 may be allowed for "high" (allowTls13); "none" and "off" offer
//   only the NULL suites ("eNULL:@SECLEVEL=0"). Before a restarted handshake the server discards TLS
//   alert records (the engine's own close_notify, if it sends one).
// - The server certificate is CN=localhost with DNS:localhost (and DNS:<hostName> when the host name
//   is another), RSA-2048, signed by a CA made when the server starts (caCertificatePem() is what
//   the engine must trust).
// - K starts at firstDataPort and counts control sessions. A data connection naming an unknown K,
//   a protocol line out of place, an element of an unknown type, a badly numbered command or a
//   malformed record is recorded as a fault; the connection goes on where it can, else it ends.
// - Upload: every file header gets "sendfile" (disposition 14, version 1, offset 0) unless an
//   uploadPlan names the header; resumeUploads answers a header whose target already exists shorter
//   than the source with its size as the offset and a version-2 end-block test (SHA-1 of up to the
//   last 1,000,000 bytes before it). Names with a ".." component, absolute names (leading '/', '\'
//   or a drive letter) and types other than files and directories get "skipfile with error" (17),
//   the types only when no uploadPlan names them (a planned link is stored as an empty file).
//   The tgt_directory is taken inside the root (leading separators and a drive prefix dropped).
//   '\' in names counts as '/'. Content is written straight into the target (no work file), so an
//   interrupted upload leaves its part for resumeUploads. "file complete" is sent only when the
//   terminator's count equals the bytes received for the file in this attempt (and no uploadAborts
//   are left for it), else "abort"; after
//   every "file complete" the control channel gets "stats_update: tgtflbytes=<bytes stored>".
// - Download: the entries of the package's files value ("varvalue <...>files \"...\"", split at
//   "\\n", "\n" or a newline) are looked up under the root (a leading '/' counts from the root; ".."
//   is refused); missing entries are not described. Directories are walked in name order. Header
//   names are the entry as given and, below a directory, '/'-joined. Device, file id (inode) and
//   times come from the file, so a checkpoint of an earlier attempt stays valid. The manifest goes
//   on stream 0, contents on stream 1, one file at a time after the manifest exchange. A version-2
//   response's SHA-1 end-block is checked against the source: a match resumes at its offset, a
//   mismatch sends "set location" 0 and the whole file. A file the engine aborts is acknowledged and
//   sent again, at most downloadRetries more times. "slave_done: 0" follows the last file.
//   downloadCountSkew and downloadPurgeAfter script a wrong terminator count or a "purge" ("purge
//   requested by the test server") on a file's first sending.
// - The transcript keeps the payloads of every element except "data" (only their length, unless
//   keepDataPayloads), so a large transfer does not pile up in memory. A probe request other than
//   hostinfo is answered `{ "error" : "unknown command" }`. The agent's completion is also an event
//   "complete <code>".
// - Scripted mode: injections send given bytes before, instead of or after the server's own answer
//   to a received line (by prefix) or element (by type), or stall the connection there; faults drop
//   or stall a connection after a number of application bytes (what TLS carries, not its records)
//   counted from the moment its kind is known (the first control line after the logon,
//   "agent_portconnect", or the probe's first line).
//
// Events in the transcript (kind `event`), for tests to wait on: "tls <version> <cipher>",
// "tls failed: <reason>", "plain" (an "off" connection after its handshake), "tls restarted
// <version> <cipher>", "tls restart failed: <reason>", "logon accepted <user>", "logon rejected
// <user>", "injected <bytes>", "stalled", "refused <name>", "stored <name>" (an upload's file),
// "missing <entry>" (a download's), "end-block matches: <name>", "end-block differs: <name>",
// "complete <code>", and last "closed" or "dropped" (a fault ended the connection).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/transfer_server/Transcript.h"
#include "tests/engine/transfer_server/WireCodec.h"

struct Injection {
  enum class When { before, instead, after, stall };
  Channel channel = Channel::unknown;  // unknown: connections of any kind
  std::string onLine;                  // a received line that begins with this text...
  int onElement = -1;                  // ...or, when not -1, a received element of this type
  std::string bytes;                   // sent as they are (lines need their line feed)
  When when = When::before;
  bool once = true;
};

struct LinkFault {
  Channel channel = Channel::control;
  std::size_t occurrence = 0;  // 0: the first connection of that kind, 1: the second, ...
  std::uint64_t dropAfterSent = UINT64_MAX;
  std::uint64_t dropAfterReceived = UINT64_MAX;
  // After this many sent bytes nothing more is sent, and the connection stays open until the peer
  // closes it or the server stops (event "stalled"): a server that hangs mid-transfer.
  std::uint64_t stallAfterSent = UINT64_MAX;
};

struct ResponsePlan {
  std::uint8_t disposition = wire::sendFile;
  std::int64_t offset = 0;
  std::optional<wire::EndBlock> endBlock;  // version 2
  bool digestFromTarget = false;           // fill the end-block digest from the stored target file
};

struct TransferServerOptions {
  std::string user = "tester";  // empty: any user name
  std::string password = "secret";
  std::string domain = "local";
  std::string root;  // served and written folder; empty: uploads are counted, not stored
  std::string hostName = "localhost";  // in "hostname: ", the probe's answer and the certificate
  bool allowTls13 = false;
  std::chrono::milliseconds heartbeatInterval{20000};  // 0: no heartbeats
  int heartbeatLimit = -1;                             // heartbeats sent at most; -1: no limit
  std::chrono::milliseconds tlsReplyDelay{0};          // before "initiateSSLhandshake"
  int firstDataPort = 40001;
  std::vector<std::string> logonItcParams;  // name=value pieces sent before "userdata-ok"
  std::map<std::string, ResponsePlan> uploadPlans;
  // Upload: file header names whose complete content is answered with "abort" (reason "Injected
  // failure") instead of "file complete", that many times; the next try is stored normally.
  std::map<std::string, int> uploadAborts;
  bool resumeUploads = false;
  std::optional<int> completionCode;  // replaces 0 and 32 in "command: complete "
  int downloadRetries = 4;
  // Download faults, by header name, on a file's first sending only: the terminator's count is off by
  // the skew (the engine must abort it); "purge" follows this many content bytes and the file counts
  // as dropped once the engine acknowledges it.
  std::map<std::string, std::int64_t> downloadCountSkew;
  std::map<std::string, std::uint64_t> downloadPurgeAfter;
  std::size_t manifestFlushRecords = 50;  // file headers per sync flush on a download
  bool keepDataPayloads = false;          // the transcript keeps the bytes of "data" elements too
  // Connections send with TCP_NODELAY, as a server built for throughput does (the benchmarks): without
  // it each second line of a reply waits for the client's delayed acknowledgement (about 40 ms), which
  // the tests' timing has grown used to (some tests act on the session while the server is that slow).
  bool noDelay = false;
  std::vector<Injection> injections;
  std::vector<LinkFault> faults;
};

class ServerCore;

class TransferServer {
 public:
  explicit TransferServer(TransferServerOptions options = {});
  ~TransferServer();
  TransferServer(const TransferServer&) = delete;
  TransferServer& operator=(const TransferServer&) = delete;

  std::uint16_t port() const;
  const std::string& caCertificatePem() const;
  const std::string& serverCertificatePem() const;
  const Transcript& transcript() const;
  // Faults of the peer that the server noticed (the transcript's entries of kind `fault`).
  std::vector<std::string> faults() const;
  // The "itc_param " pieces of every logon so far, joined per connection, in logon order.
  std::vector<std::string> itcParameters() const;
  // The package definition lines of the control sessions, in order.
  std::vector<std::string> packageLines() const;

  // Sends a line (the line feed is added) on the latest control connection, as the agent would: how
  // tests play the message brokers behind the server ("command: BROKERCMD <XMLCMD>...</XMLCMD>").
  // False when there is no control connection or the send failed.
  bool sendOnControl(const std::string& line);

  // Hands every later transcript entry to `observer` (Transcript::observe).
  void observe(Transcript::Observer observer);

  // Closes the listener and every connection and joins their threads (the destructor does it too).
  void stop();

  // CPU seconds spent by the server's own threads that have ended: all of them once stop() returned
  // (the benchmarks' server-side share of a transfer in this process).
  double threadCpuSeconds() const;

 private:
  std::unique_ptr<ServerCore> core_;
};
