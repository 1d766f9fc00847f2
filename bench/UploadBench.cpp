// Upload throughput over loopback: one 1 GiB file sent by an engine session to the test transfer
// server in the same process, through the calls the Transfer SDK makes, over TCP with TLS ("strong", the wire's "high")
// and with the NULL cipher ("none"). Prints MB/s (10^6 bytes per second of the transfer from
// tecl_session_perform_transfer to its return) and the process CPU time per GB, which includes the
// server's side (its TLS and element decoding; it counts the content and stores nothing).
//
// The source is written before the runs and read back from the page cache, so the figure is the
// engine's path (file operations table, elements, channel, TLS, socket) rather than the disk's.
// Usage: bench_UploadBench [size in MiB, default 1024]

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
      const double cpu = cpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      result.code = tecl_session_perform_transfer(session, nullptr);
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      result.cpu = cpuSeconds() - cpu;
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
  for (const char* encryption : {"strong", "none"}) {
    const Result r = upload(file, encryption);
    const double megabytes = static_cast<double>(r.bytes) / 1e6;
    std::printf("  encrypt=%-6s code %d  %8.1f MB/s  %6.2f s  CPU %6.2f s (%5.1f%% of one core, %.2f CPU s per GB)\n",
                encryption, r.code, megabytes / r.seconds, r.seconds, r.cpu, 100.0 * r.cpu / r.seconds,
                r.cpu / (megabytes / 1000.0));
    if (r.code != 0 || r.bytes != static_cast<int64_t>(size)) {
      std::fprintf(stderr, "the upload did not complete: code %d, %lld bytes\n", r.code, static_cast<long long>(r.bytes));
      return 1;
    }
  }
  return 0;
}
