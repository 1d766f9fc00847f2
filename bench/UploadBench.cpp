// Upload throughput over loopback: one 1 GiB file sent by an engine session to the test transfer
// server in the same process, through the calls the Transfer SDK makes, over TCP with TLS ("strong",
// the wire's "high") and with the NULL cipher ("none"). Prints MB/s (10^6 bytes per second of the
// transfer from tecl_session_perform_transfer to its return) and the process CPU time per GB, which
// includes the server's side (its TLS and element decoding; it counts the content and stores nothing).
//
// The peer, in the same run: plain OpenSSL over a loopback TCP connection, TLS 1.2 with the engine's
// suite (ECDHE-RSA-AES256-GCM-SHA384, or a NULL suite), the client reading the same file in 64000-byte pieces and
// writing each with one SSL_write, a server thread reading and discarding. The ratio is the engine's
// MB/s over the peer's: what the engine's elements, channel and session cost on top of file reads,
// TLS and the socket.
//
// The source is written before the runs and read back from the page cache, so the figures are the
// path's (file operations table, elements, channel, TLS, socket) rather than the disk's.
// Usage: bench_UploadBench [size in MiB, default 1024]

#include <sys/resource.h>


#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/transfer_peers/RawTlsStream.h"
#include "engine/api/tecl_session.h"
#include "engine/api/tecl_startup.h"
#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/session/manifest_item.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string kPrefix = "com.tessarin.interactivetransfer.engine.";

// The session's log, on stderr when BENCH_LOG is set.
int quiet(void*, const char* format, ...) {
  if (getenv("BENCH_LOG") == nullptr) return 0;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  return 0;
}
void message(void*, int32_t code, int32_t severity, const char*, int32_t) {
  if (severity <= 1) std::fprintf(stderr, "engine reported %d\n", code);
}

struct Result {
  int32_t code;
  double seconds;
  double cpu;
  int64_t bytes;
};

Result upload(const std::string& file, const char* encryption) {
  TransferServer server;
  msg_system* system = msg_system_create(2, nullptr, message, nullptr);
  tecl_callbacks callbacks{};
  callbacks.event_reporter = {msg_post_callback, system};
  callbacks.log = {quiet, nullptr};
  callbacks.verbose_log = {quiet, nullptr};
  prop_table* properties = prop_table_create();
  auto set = [&](const std::string& name, const std::string& value) { prop_set(properties, (kPrefix + name).c_str(), value.c_str()); };
  set("user", "tester");
  set("password", "secret");
  set("mode", "send");
  set("encrypt", encryption);
  set("destination_dir", "/in");
  set("ca_certificate", server.caCertificatePem());
  set("url_list", "cvtcp://localhost:" + std::to_string(server.port()));
  set("files", file);
  Result result{-1, 0, 0, 0};
  tecl_session* session = tecl_session_create(properties, "bench", nullptr, &callbacks, nullptr);
  if (session != nullptr) {
    tecl_session_set_connect_timeout(session, 15);
    int32_t run = TECL_RUN_NEXT_ENTRY;
    while (run == TECL_RUN_NEXT_ENTRY) run = tecl_session_run(session, prop_table_copy(properties));
    if (run == TECL_RUN_LOGGED_ON) {
      const double cpu = bench::processCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      result.code = tecl_session_perform_transfer(session, nullptr);
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      result.cpu = bench::processCpuSeconds() - cpu;
    }
    tecl_session_wait_streams_idle(session);
    manifest_item* restart = tecl_session_get_restart_list(session);
    tecl_session_finalize_stats(session, restart);
    tecl_session_stats stats{};
    tecl_session_get_stats(session, &stats);
    result.bytes = stats.session_transferred;
    tecl_session_build_file_report(session);
    tecl_session_destroy(session);
    tecl_file_list_free(restart);
  }
  prop_table_free(properties);
  msg_system_free(system);
  return result;
}

// The peer: the file through plain OpenSSL to a discarding TLS server thread (bench/transfer_peers/
// RawTlsStream.h), with the engine's suite (ECDHE-RSA-AES256-GCM-SHA384) or a NULL suite. MB/s and CPU
// like upload(); code 0 when every byte arrived.
Result peer(const bench::RsaCertificate& identity, const std::string& file, int64_t size, bool null_cipher) {
  const bench::PeerRun run = bench::runRawTlsStream(
      identity, null_cipher ? "eNULL:@SECLEVEL=0" : "ECDHE-RSA-AES256-GCM-SHA384", file, "", bench::CorePair{});
  return Result{run.ok ? 0 : 1, run.seconds, run.cpu, run.ok ? size : 0};
}

void print(const char* what, const Result& r) {
  const double megabytes = static_cast<double>(r.bytes) / 1e6;
  std::printf("  %-22s code %d  %8.1f MB/s  %6.2f s  CPU %6.2f s (%5.1f%% of one core, %.2f CPU s per GB)\n", what, r.code,
              megabytes / r.seconds, r.seconds, r.cpu, 100.0 * r.cpu / r.seconds, r.cpu / (megabytes / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  const long mebibytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
  const auto size = static_cast<off_t>(mebibytes) << 20;
  setenv("TECL_NETBIOS_FALLBACK", "off", 1);
  setenv("TECL_HOST_DISCOVERY", "off", 1);
  sys_thread_register();
  sock_service_init();
  tecl_global_init();
  msg_catalog_init();
  net_load_host_list(nullptr, 1);

  TempFolder folder;
  const std::string file = folder.file("source.bin");
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    unsigned value = 1;
    for (char& c : block) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 16);
    for (off_t written = 0; written < size; written += static_cast<off_t>(block.size())) {
      block[0] = static_cast<char>(written >> 20);  // no two blocks alike
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) {
      std::perror("writing the source");
      return 1;
    }
  }
  std::printf("upload of %ld MiB over loopback TCP, one file, engine session and test server in one process\n", mebibytes);
  const bench::RsaCertificate identity = bench::makeRsaCertificate();
  for (const bool null_cipher : {false, true}) {
    const Result ours = upload(file, null_cipher ? "none" : "strong");
    const Result theirs = peer(identity, file, static_cast<int64_t>(size), null_cipher);
    print(null_cipher ? "engine, encrypt=none" : "engine, encrypt=strong", ours);
    print(null_cipher ? "OpenSSL peer, NULL" : "OpenSSL peer, AES-GCM", theirs);
    std::printf("  ratio engine/peer: %.2f\n",
                (static_cast<double>(ours.bytes) / ours.seconds) / (static_cast<double>(theirs.bytes) / theirs.seconds));
    if (ours.code != 0 || ours.bytes != static_cast<int64_t>(size) || theirs.bytes != static_cast<int64_t>(size)) {
      std::fprintf(stderr, "a transfer did not complete: engine code %d, %lld bytes; peer %lld bytes\n", ours.code,
                   static_cast<long long>(ours.bytes), static_cast<long long>(theirs.bytes));
      return 1;
    }
  }
  return 0;
}
