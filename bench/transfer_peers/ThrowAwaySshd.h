#pragma once
// scp, the program a user would pick to move a large file over SSH, against an sshd of the benchmark's
// own: started on a free loopback port with a host key, a client key and a configuration made for the
// run (cipher aes128-gcm@openssh.com, key login only, internal SFTP), stopped by its process id at the
// end. The machine's own sshd and its configuration are never used or touched. As root, sshd needs its
// privilege-separation folder /run/sshd, which is made (empty, mode 0755) when it is missing.
//
// CPU of a run: scp and its ssh (waited for by the benchmark) plus the connection's sshd processes
// (collected by the listening sshd, read from its /proc record once they are gone).

#include <memory>
#include <string>

#include "bench/transfer_peers/PeerProcess.h"
#include "bench/transfer_peers/PeerRun.h"

namespace bench {

class ThrowAwaySshd {
 public:
  ThrowAwaySshd(const std::string& folder, CorePair cores);
  ~ThrowAwaySshd();
  ThrowAwaySshd(const ThrowAwaySshd&) = delete;
  ThrowAwaySshd& operator=(const ThrowAwaySshd&) = delete;

  // False, with the reason, when sshd, scp or ssh-keygen is missing or the server did not start.
  bool available() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  PeerRun upload(const std::string& source, const std::string& remotePath);
  PeerRun download(const std::string& remotePath, const std::string& target);

 private:
  PeerRun copy(const std::string& from, const std::string& to);

  std::string folder_;
  CorePair cores_;
  std::string scp_;
  std::string user_;
  int port_ = -1;
  std::unique_ptr<PeerProcess> server_;
  std::string why_;
};

}  // namespace bench
