#pragma once
// Inside the test transfer server (TransferServer.h holds the behaviour): the listener, the
// connections and their threads, the control sessions that data connections bind to, and the
// helpers that every dialogue uses to read, send and record. The dialogues themselves are the
// connection start and logon (ServerCore.cpp), the agent's control channel (AgentControl.cpp), the
// data channel's text phase (ServerCore.cpp), and the two directions of the binary phase
// (UploadReceiver.cpp, DownloadSender.cpp).
//
// Threads: the accept thread and one thread per connection. A connection's thread is the only one
// reading its link; the data connection's thread also writes progress lines onto its control
// session's link (ServerLink writes are thread-safe). `mutex_` guards the connection list, the
// session table and the injections; a session's own mutex guards its fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/transfer_server/ServerCredentials.h"
#include "tests/engine/transfer_server/ServerLink.h"
#include "tests/engine/transfer_server/TransferServer.h"

struct Connection {
  std::size_t index = 0;
  std::unique_ptr<ServerLink> link;
  std::string itcWord;  // of the "connect" line
  Channel channel = Channel::unknown;
  std::thread thread;
};

// One control session, as its data connection sees it.
struct AgentSession {
  int dataPort = 0;
  Connection* control = nullptr;  // connections live until the server stops
  std::mutex mutex;
  bool clientSends = false;       // package "push": an upload
  std::string targetDirectory;    // of "tgt_directory"
  std::string files;              // the files value of a "pull" package
  std::uint64_t bytesStored = 0;  // upload content written so far
};

struct Element {
  int type = 0;
  int stream = 0;
  std::string payload;
};

class ServerCore {
 public:
  explicit ServerCore(TransferServerOptions options);
  ~ServerCore();

  void stop();
  std::uint16_t port() const { return port_; }
  // CPU seconds of the server's threads that have ended (all of them once stop() returned).
  double endedThreadsCpuSeconds() const { return static_cast<double>(endedThreadsCpuNs_.load()) / 1e9; }
  const ServerCredentials& credentials() const { return credentials_; }
  const TransferServerOptions& options() const { return options_; }
  Transcript& transcript() { return transcript_; }
  std::vector<std::string> itcParameters() const;
  std::vector<std::string> packageLines() const;
  void addPackageLine(const std::string& line);

  // Reading and sending with the transcript kept.
  ServerLink::Read readLine(Connection& connection, std::string& line,
                            std::chrono::milliseconds timeout = ServerLink::forever);
  ServerLink::Read readElement(Connection& connection, Element& element);
  // The next element of the binary phase; an unknown type or a stream above 1 is recorded as a
  // fault (the element is still handed over). False when the connection ended.
  bool nextElement(Connection& connection, Element& element);
  bool sendLine(Connection& connection, const std::string& line);  // the line feed is added
  // sendLine on the latest connection classified as control; false when there is none.
  bool sendOnControl(const std::string& line);
  bool sendElement(Connection& connection, int type, int stream, const std::string& payload = std::string());
  void event(Connection& connection, const std::string& text);
  void fault(Connection& connection, const std::string& text);
  void classify(Connection& connection, Channel channel);

  // The server's answer to a received line or element, with the injections that match it: their
  // bytes before, instead of or after `answer`. False when an injection stalls the connection (the
  // stall has ended then: the caller ends the connection) or a send failed.
  bool respond(Connection& connection, const std::string* line, int elementType, const std::function<bool()>& answer);

  // The TLS restart of the agent: "launching execution interface", one close_notify,
  // "reinitializeSSL" in plain text, a new handshake with the cipher list of `itcWord`.
  bool restartTls(Connection& connection, const std::string& itcWord);

 private:
  void acceptLoop();
  void serve(Connection& connection);
  bool startTls(Connection& connection, const std::string& itcWord);
  void serveProbe(Connection& connection, const std::string& firstLine);
  bool logon(Connection& connection, const std::string& userLine);
  void serveData(Connection& connection, const std::string& portLine);
  std::shared_ptr<AgentSession> newSession(Connection& control);
  friend class AgentControl;

  const TransferServerOptions options_;
  ServerCredentials credentials_;
  Transcript transcript_;
  int listenFd_ = -1;
  int listenFd6_ = -1;  // [::1] at the same port, when it was free there
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::int64_t> endedThreadsCpuNs_{0};  // CPU time of the accept and connection threads that ended

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<bool> injectionUsed_;
  std::map<Channel, std::size_t> kindCounts_;
  std::map<int, std::shared_ptr<AgentSession>> sessions_;  // by data port
  int nextDataPort_;
  std::vector<std::string> itcParameters_;
  std::vector<std::string> packageLines_;
};
