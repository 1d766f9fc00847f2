#pragma once
// UpdateStandIn: the update server of the stand-in services: HTTPS on 127.0.0.1 at a free port (a
// LoopbackServer with the given identity), answering GET and HEAD of "/<path>" with the regular file
// of that path below its folder (the update information file "tessarin_app/tessarin-app-info.xml",
// the installers beside it), any query left out, an absolute-form target taken by its path. A path with an empty, "." or ".." component, or one
// that names no regular file below the folder (a link leading out of it included), gets 404; other
// methods get 405. Every request is one journal line: "<METHOD> <host> <target> -> <status> (<n>
// bytes)". An empty folder name serves nothing (404 for every path). When the folder holds no update
// information file (nothing at all in its place), its path is answered with the document saying there
// is no update (standin::kNoUpdateInfo), as a server with nothing to offer answers.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/JournalFile.h"
#include "tests/support/LoopbackServer.h"

class UpdateStandIn {
 public:
  struct Answer {
    int status = 404;
    std::string body;  // the file's bytes for a 200
  };

  UpdateStandIn(std::string folder, const ServerTls& tls, JournalFile& journal);
  ~UpdateStandIn();
  UpdateStandIn(const UpdateStandIn&) = delete;
  UpdateStandIn& operator=(const UpdateStandIn&) = delete;

  std::uint16_t port() const { return server_->port(); }

  // The answer to a request of `method` for `target` (a path with an optional query).
  Answer answer(const std::string& method, const std::string& target) const;

 private:
  void serve(LoopbackConnection& connection);

  const std::string folder_;
  JournalFile& journal_;
  std::unique_ptr<LoopbackServer> server_;  // last: its handlers end before the members they use
};
