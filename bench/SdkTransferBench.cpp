// Throughput of a whole SDK transfer over loopback: one 1 GiB file uploaded with Plx::Upload to the
// test transfer server in the same process, which stores it, then downloaded back with Plx::Download,
// over TCP with TLS (the SDK's default "STRONG"), once with plain file content and once through the
// content-encryption chain (AES-256-CTR). Beside it, in the same run, `openssl speed` for
// AES-256-CTR on this machine: what the chain's cipher alone costs per byte on one core.
//
// Each figure is the transfer as a host sees it, from start() to the return of waitForCompletion():
// MB/s is 10^6 bytes per second of that time, including the logon and the agent's start; CPU seconds
// per GB count the whole process, so they include the server's side (its TLS, element coding and
// file writes or reads). The source is written before the runs and read back from the page cache;
// the server writes into and reads from the page cache too. Every run is checked afterwards by
// SHA-256: the download is the source, and the stored file is the source (plain) or is not (encrypted).
// Usage: bench_SdkTransferBench [size in MiB, default 1024]

#include <sys/resource.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/PeerRatio.h"
#include "engine/platform/net_resolver.h"
#include "sdk/Transfer.h"
#include "sdk/TransferLibrary.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
const std::string kPrefix = "com.tessarin.interactivetransfer.engine.";
const std::string kCryptConfig =
    "{\"key\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\"iv\":\"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\"}";

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string sha256Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  char piece[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(piece, sizeof piece, "%02x", digest[i]);
    hex += piece;
  }
  return hex;
}

struct Result {
  int state = -1;
  double seconds = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;  // the statistics' transferred bytes
};

Result run(Plx::Transfer& transfer, const TransferServer& server, const std::string& file,
           const std::string& destination, const std::string& logs, bool encrypted) {
  transfer.setUser("tester");
  transfer.setPassword("secret");
  transfer.setCaCertificate(server.caCertificatePem());
  transfer.setProperty(kPrefix + "url_list", "cvtcp://localhost:" + std::to_string(server.port()));
  transfer.setProperty(kPrefix + "destination_dir", destination);
  transfer.setMaxRestarts(0);
  transfer.setLogDirectory(logs);
  transfer.setFiles({file});
  if (encrypted) transfer.setFileCryptConfig(kCryptConfig);
  Result result;
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (transfer.start() == 0) transfer.waitForCompletion();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.cpu = cpuSeconds() - cpu;
  result.state = transfer.getState();
  result.bytes = transfer.getStatistics().totalTransferredBytes;
  return result;
}

void print(const char* what, const Result& r, std::uint64_t size) {
  const double megabytes = static_cast<double>(size) / 1e6;
  std::printf("  %-34s %s  %8.1f MB/s  %6.2f s  CPU %6.2f s (%5.1f%% of one core, %.2f CPU s per GB)\n", what,
              r.state == Plx::COMPLETED ? "completed" : "NOT COMPLETED", megabytes / r.seconds, r.seconds, r.cpu,
              100.0 * r.cpu / r.seconds, r.cpu / (megabytes / 1000.0));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long mebibytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = static_cast<std::uint64_t>(mebibytes) << 20;
  setenv("TECL_NETBIOS_FALLBACK", "off", 1);
  setenv("TECL_HOST_DISCOVERY", "off", 1);
  const net_lookup_settings offMachineOff{0, 0};
  net_set_lookup_settings(&offMachineOff);
  Plx::TransferLibrary::create();
  Plx::TransferLibrary::attachThread();

  TempFolder folder;
  const std::string source = folder.file("source.bin");
  const std::string root = folder.file("server"), downloads = folder.file("downloads"), logs = folder.file("logs");
  for (const std::string& path : {root, downloads, logs}) fs::create_directories(path);
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    unsigned value = 1;
    for (char& c : block) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 16);
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      block[0] = static_cast<char>(written >> 20);  // no two blocks alike
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) {
      std::perror("writing the source");
      return 1;
    }
  }
  const std::string sourceDigest = sha256Of(source);
  const std::string stored = root + "/in/source.bin", downloaded = downloads + "/source.bin";

  std::printf("SDK upload and download of %ld MiB over loopback TCP with TLS, one file, test server in this process\n",
              mebibytes);
  bool good = true;
  double plainUp = 0, plainDown = 0;
  for (const bool encrypted : {false, true}) {
    TransferServerOptions options;
    options.root = root;
    TransferServer server(options);
    Result up, down;
    {
      Plx::Upload upload;
      up = run(upload, server, source, "/in", logs, encrypted);
    }
    {
      Plx::Download download;
      down = run(download, server, "in/source.bin", downloads, logs, encrypted);
    }
    print(encrypted ? "upload, AES-256-CTR content" : "upload, plain content", up, size);
    print(encrypted ? "download, AES-256-CTR content" : "download, plain content", down, size);
    if (encrypted) {
      std::printf("  content encryption keeps %.0f%% of the plain upload's rate and %.0f%% of the download's\n",
                  100.0 * (static_cast<double>(size) / up.seconds) / plainUp,
                  100.0 * (static_cast<double>(size) / down.seconds) / plainDown);
    } else {
      plainUp = static_cast<double>(size) / up.seconds;
      plainDown = static_cast<double>(size) / down.seconds;
    }
    std::error_code missing;
    const bool storedIsSource = sha256Of(stored) == sourceDigest;
    const bool ok = up.state == Plx::COMPLETED && down.state == Plx::COMPLETED && fs::file_size(stored, missing) == size &&
                    storedIsSource != encrypted && sha256Of(downloaded) == sourceDigest;
    if (!ok) {
      std::fprintf(stderr, "  the %s round trip is not byte-identical or did not complete (states %d, %d)\n",
                   encrypted ? "encrypted" : "plain", up.state, down.state);
      good = false;
    }
    fs::remove(stored, missing);
    fs::remove(downloaded, missing);
  }
  bench::print_openssl_aes_ctr_speed();
  Plx::TransferLibrary::cleanup();
  return good ? 0 : 1;
}
