/*
 * Runs a private nginx out of one folder and times curl transfers against it. The constructor
 * writes the certificate, key and configuration there, starts the server and waits for its worker;
 * if that fails, why_ holds the reason. put and get only build curl arguments and hand them to
 * run, which measures time and CPU. They need a constructor that got as far as starting the
 * server, since worker() goes through server_.
 */
#include "bench/transfer_peers/ThrowAwayNginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace bench {

namespace {

}  // namespace

ThrowAwayNginx::ThrowAwayNginx(const std::string& folder, const RsaCertificate& identity, CorePair cores)
    : folder_(folder), cores_(cores) {
  const std::string nginx = findProgram({"/usr/sbin/nginx"});
  curl_ = findProgram({"/usr/bin/curl"});
  if (nginx.empty() || curl_.empty()) {
    why_ = "nginx or curl not installed (scripts/install-bench-deps.sh installs them)";
    return;
  }
  for (const char* sub : {"/www", "/temp"}) ::mkdir((folder_ + sub).c_str(), 0755);
  // Each temporary stream closes at the end of its statement, so the file is complete before nginx
  // is started.
  std::ofstream(folder_ + "/cert.pem") << identity.certificatePem;
  std::ofstream(folder_ + "/key.pem") << identity.keyPem;
  port_ = freeLoopbackPort();
  const std::string config = folder_ + "/nginx.conf";
  const std::string temp = folder_ + "/temp/";
  // "daemon off" keeps the master as the process that was spawned, so its pid is the one to signal
  // and to look up children for. One worker process is enough for worker() to find the one that
  // serves. A body size of 0 turns off nginx's upload limit.
  std::ofstream(config) << (::getuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << folder_
                        << "/nginx.pid;\nerror_log " << folder_ << "/nginx.log error;\nevents { worker_connections 64; }\n"
                        << "http {\n  access_log off;\n  client_body_temp_path " << temp << "body;\n  proxy_temp_path "
                        << temp << "proxy;\n  fastcgi_temp_path " << temp << "fastcgi;\n  uwsgi_temp_path " << temp
                        << "uwsgi;\n  scgi_temp_path " << temp << "scgi;\n  server {\n    listen 127.0.0.1:" << port_
                        << " ssl;\n    ssl_certificate " << folder_ << "/cert.pem;\n    ssl_certificate_key " << folder_
                        << "/key.pem;\n    ssl_protocols TLSv1.2;\n    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384;\n"
                        << "    root " << www() << ";\n    client_max_body_size 0;\n"
                        << "    location / { dav_methods PUT; create_full_put_path on; }\n  }\n}\n";
  const std::string log = folder_ + "/nginx.log";
  server_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{nginx, "-p", folder_, "-c", config, "-e", log}, log, cores_.far);
  // The master listens first and starts its worker after.
  bool ready = waitForListener(port_, *server_);
  // Allows up to 5 s more for the worker, whose pid run needs for its CPU reading.
  for (int i = 0; ready && i < 500 && worker() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ready || worker() <= 0) why_ = "the throw-away nginx did not start (see " + log + ")";
}

ThrowAwayNginx::~ThrowAwayNginx() = default;  // the server's PeerProcess stops it by its pid

pid_t ThrowAwayNginx::worker() const {
  const pid_t master = server_->pid();
  // The kernel lists the child pids here, separated by blanks, and the first is taken; with no
  // child or no such file, the result stays -1.
  std::ifstream in("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

PeerRun ThrowAwayNginx::run(const std::vector<std::string>& transfer) {
  PeerRun result;
  std::vector<std::string> argv = {curl_, "-sS", "-f", "-k", "--tlsv1.2", "--tls-max", "1.2", "--ciphers",
                                   "ECDHE-RSA-AES256-GCM-SHA384"};
  argv.insert(argv.end(), transfer.begin(), transfer.end());
  const pid_t served = worker();
  // curl is this process's child and is counted once runProgram has collected it; the worker is
  // nginx's child, so its time comes from /proc. Both counters are cumulative: 3.0 + 1.2 s before
  // and 3.9 + 2.0 s after give 1.7 s.
  const double cpu = childrenCpuSeconds() + processTreeCpuSeconds(served);
  const auto start = std::chrono::steady_clock::now();
  // The time covers curl's whole life, with its start and the handshake. Because of -f, an HTTP
  // error status also gives a non-zero exit, and so a run that is not ok.
  const int status = runProgram(argv, folder_ + "/curl.log", cores_.ours);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.cpu = childrenCpuSeconds() + processTreeCpuSeconds(served) - cpu;
  result.ok = status == 0;
  return result;
}

PeerRun ThrowAwayNginx::put(const std::string& source, const std::string& name) {
  // -T sends the file as a PUT, and -o drops the body of the response.
  return run({"-o", "/dev/null", "-T", source, "https://127.0.0.1:" + std::to_string(port_) + "/" + name});
}

PeerRun ThrowAwayNginx::get(const std::string& name, const std::string& target) {
  return run({"-o", target, "https://127.0.0.1:" + std::to_string(port_) + "/" + name});
}

}  // namespace bench
