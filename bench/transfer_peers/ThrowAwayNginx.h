#pragma once
// curl against an nginx of the benchmark's own over HTTPS (TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384): the
// HTTP way a user would move a large file. nginx runs with one worker on a free loopback port, its
// configuration, certificate, temporary and served folders all in the run's folder, uploads taken by
// its WebDAV PUT; it is stopped by its process id at the end. The machine's own nginx configuration is
// never read.
//
// CPU of a run: curl (waited for by the benchmark) plus nginx's worker process.

#include <memory>
#include <string>

#include "bench/transfer_peers/PeerProcess.h"
#include "bench/transfer_peers/PeerRun.h"
#include "bench/transfer_peers/RsaCertificate.h"

namespace bench {

class ThrowAwayNginx {
 public:
  ThrowAwayNginx(const std::string& folder, const RsaCertificate& identity, CorePair cores);
  ~ThrowAwayNginx();
  ThrowAwayNginx(const ThrowAwayNginx&) = delete;
  ThrowAwayNginx& operator=(const ThrowAwayNginx&) = delete;

  bool available() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The folder nginx serves; a PUT of name stores www()/name.
  std::string www() const { return folder_ + "/www"; }

  PeerRun put(const std::string& source, const std::string& name);
  PeerRun get(const std::string& name, const std::string& target);

 private:
  PeerRun run(const std::vector<std::string>& transfer);
  pid_t worker() const;

  std::string folder_;
  CorePair cores_;
  std::string curl_;
  int port_ = -1;
  std::unique_ptr<PeerProcess> server_;
  std::string why_;
};

}  // namespace bench
