#pragma once
// The binary phase of an upload's data channel on the agent's side (the agent is the target): the
// manifest arrives deflated on the stream of "activate manifest" and every file header is answered
// with a deflated file response on the same stream (sync-flushed after each element, finished and
// followed by "transfer manifest terminator" after the engine's own); file contents arrive as
// "activate_stream", an optional "set location", "data" elements and "data terminator", and are
// written into root/<tgt_directory>/<name>. TransferServer.h lists the choices (dispositions,
// refused names, resumed files). Runs on the data connection's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/engine/transfer_server/ManifestStream.h"
#include "tests/engine/transfer_server/WireCodec.h"

struct AgentSession;
struct Connection;
struct Element;
class ServerCore;

class UploadReceiver {
 public:
  UploadReceiver(ServerCore& core, Connection& connection, AgentSession& session);
  ~UploadReceiver();
  void run();

 private:
  struct Item {
    wire::FileHeader header;
    std::string target;  // local path; empty when nothing is stored
    bool sending = false;
  };
  struct Stream {
    bool active = false;
    std::uint32_t sequence = 0;
    int fd = -1;
    bool located = false;  // the write position is set ("set location", or 0 at the first content)
    std::uint64_t position = 0;
    std::uint64_t received = 0;  // content bytes of this attempt
  };

  bool handle(const Element& element);
  bool onManifestInformation(const Element& element);
  bool onManifestTerminator(const Element& element);
  bool onActivateStream(const Element& element);
  bool onSetLocation(const Element& element);
  bool onData(const Element& element);
  bool onDataTerminator(const Element& element);
  bool onAbort(const Element& element);
  wire::FileResponse answer(const wire::FileHeader& header, Item& item);
  bool sendResponses(const std::string& compressed);
  void locate(Stream& stream, std::uint64_t offset);
  void closeFile(Stream& stream);

  ServerCore& core_;
  Connection& connection_;
  AgentSession& session_;
  std::string base_;        // root/<tgt_directory>, empty when nothing is stored
  bool targetRefused_ = false;
  int manifestStream_ = -1;
  std::unique_ptr<ManifestInflater> inflater_;
  std::unique_ptr<ManifestDeflater> deflater_;
  std::string inflated_;
  std::map<std::uint32_t, Item> items_;
  std::map<std::string, int> abortsLeft_;  // uploadAborts still to give
  Stream streams_[2];
};
