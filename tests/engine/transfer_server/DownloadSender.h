#pragma once
// The binary phase of a download's data channel on the agent's side (the agent is the source): the
// entries of the package's files value are described in file headers, deflated on stream 0 between
// "activate manifest" and "transfer manifest terminator"; the engine's responses are read up to its
// own terminator; then every file it asked for is sent on stream 1 ("activate_stream", "set
// location" when resuming, "data", "data terminator") and its "file complete" awaited before the
// next; an "abort" of the engine is acknowledged and the file sent again. "slave_done: 0" on the
// control channel follows the last file. TransferServer.h lists the choices. Runs on the data
// connection's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/transfer_server/WireCodec.h"

struct AgentSession;
struct Connection;
struct Element;
class ServerCore;

class DownloadSender {
 public:
  DownloadSender(ServerCore& core, Connection& connection, AgentSession& session);
  void run();

 private:
  struct Item {
    wire::FileHeader header;
    std::string path;
    std::optional<wire::FileResponse> response;
  };
  enum class Outcome { completed, aborted, skipped, ended };

  void describe(const std::string& entry);
  void describePath(const std::string& name, const std::string& path);
  bool sendManifest();
  bool readResponses();
  // One attempt at a file's content; `again` for a file that the engine aborted before.
  Outcome sendContent(Item& item, bool again);
  Outcome awaitOutcome(const Item& item, std::uint64_t sent);
  // After a scripted "purge": the engine's acknowledgement ends the file.
  Outcome awaitPurge(const Item& item);
  std::uint64_t resumeOffset(const Item& item);

  ServerCore& core_;
  Connection& connection_;
  AgentSession& session_;
  std::vector<Item> items_;  // by sequence
};
