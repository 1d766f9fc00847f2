/*
 * Starts a private SSH server in the constructor and then times single scp transfers against it.
 * Construction makes the keys, writes the configuration, launches the daemon and waits for its
 * port; the first step that fails leaves its reason in why_. Uploads and downloads differ only in
 * which side carries the remote prefix, and both end in copy. That method needs the running
 * server, so callers check available() first.
 */
#include "bench/transfer_peers/ThrowAwaySshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// Whether the process still has children that it has not collected.
bool hasChildren(pid_t pid) {
  // The kernel lists child pids here, ended but uncollected ones included, so one readable token
  // means at least one child. A file that can't be opened counts as no children.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string text;
  return static_cast<bool>(in >> text);
}

}  // namespace

ThrowAwaySshd::ThrowAwaySshd(const std::string& folder, CorePair cores) : folder_(folder), cores_(cores) {
  const std::string sshd = findProgram({"/usr/sbin/sshd"});
  scp_ = findProgram({"/usr/bin/scp"});
  const std::string keygen = findProgram({"/usr/bin/ssh-keygen"});
  if (sshd.empty() || scp_.empty() || keygen.empty()) {
    why_ = "sshd, scp or ssh-keygen not installed (scripts/install-bench-deps.sh installs them)";
    return;
  }
  const passwd* account = ::getpwuid(::getuid());
  user_ = account != nullptr ? account->pw_name : "root";
  const std::string log = folder_ + "/sshd.log";
  for (const char* name : {"host_key", "client_key"}) {
    if (runProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-f", folder_ + "/" + name}, log, -1) != 0) {
      why_ = "ssh-keygen failed (see " + log + ")";
      return;
    }
  }
  {
    std::ifstream in(folder_ + "/client_key.pub");
    // The temporary stream closes at the end of the statement, so the key is on file before sshd
    // starts.
    std::ofstream(folder_ + "/authorized_keys") << in.rdbuf();
  }
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);  // sshd's fixed privilege-separation folder
  port_ = freeLoopbackPort();
  const std::string config = folder_ + "/sshd_config";
  // StrictModes is off because sshd would otherwise refuse the key file when the run folder's
  // owner or permissions don't suit it.
  std::ofstream(config) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << folder_
                        << "/host_key\nPidFile none\nAuthorizedKeysFile " << folder_
                        << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                           "Ciphers aes128-gcm@openssh.com\nCompression no\nSubsystem sftp internal-sftp\n"
                           "LogLevel ERROR\n";
  // -D keeps sshd in the foreground, so the pid held by PeerProcess stays that of the listener
  // whose CPU time copy reads.
  server_ = std::make_unique<PeerProcess>(std::vector<std::string>{sshd, "-D", "-e", "-f", config}, log, cores_.far);
  if (!waitForListener(port_, *server_)) why_ = "the throw-away sshd did not start (see " + log + ")";
}

ThrowAwaySshd::~ThrowAwaySshd() = default;  // the server's PeerProcess stops it by its pid

PeerRun ThrowAwaySshd::copy(const std::string& from, const std::string& to) {
  PeerRun result;
  const pid_t listener = server_->pid();
  // Both counters are running totals, so the run's cost is a difference: 1.5 s before and 2.75 s
  // after give 1.25 s.
  const double cpu = childrenCpuSeconds() + processTreeCpuSeconds(listener);
  const auto start = std::chrono::steady_clock::now();
  // The host key is new to scp, so checking is off and nothing is remembered; BatchMode makes a
  // login problem fail instead of prompting.
  const int status = runProgram({scp_, "-q", "-P", std::to_string(port_), "-i", folder_ + "/client_key", "-o",
                                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                 "-o", "LogLevel=ERROR", "-c", "aes128-gcm@openssh.com", from, to},
                                folder_ + "/scp.log", cores_.ours);
  // Taken before the wait below, which would otherwise count as transfer time.
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The connection's sshd processes end with it; their time joins the listener's once collected.
  for (int i = 0; i < 200 && hasChildren(listener); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  result.cpu = childrenCpuSeconds() + processTreeCpuSeconds(listener) - cpu;
  result.ok = status == 0;
  return result;
}

PeerRun ThrowAwaySshd::upload(const std::string& source, const std::string& remotePath) {
  return copy(source, user_ + "@127.0.0.1:" + remotePath);
}

PeerRun ThrowAwaySshd::download(const std::string& remotePath, const std::string& target) {
  return copy(user_ + "@127.0.0.1:" + remotePath, target);
}

}  // namespace bench
