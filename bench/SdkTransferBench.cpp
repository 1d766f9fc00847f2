// Throughput of whole SDK transfers over loopback beside the paths a user would take instead, all in
// the same run: one file uploaded with Plx::Upload to the test transfer server in this process (which
// stores it) and downloaded with Plx::Download, over TCP with TLS 1.2 (the SDK's default "STRONG",
// ECDHE-RSA-AES256-GCM-SHA384), at the SDK's default logging level "fine" and at "info", and with
// the content-encryption chain (AES-256-CTR) at "fine". Beside them:
//   - the limit: the file through a raw TLS 1.2 AES-256-GCM stream between two threads of the
//     benchmark (bench/transfer_peers/RawTlsStream.h), into a file and into memory;
//   - scp (aes128-gcm) to a throw-away sshd on a free loopback port, both ways;
//   - curl against a throw-away nginx over HTTPS, PUT and GET.
// Peers that are not installed are skipped, and the benchmark says so (scripts/install-bench-deps.sh
// installs them); the servers are started and stopped by the benchmark, by process id.
//
// Every path runs once per round, the order rotated from round to round, 5 rounds; a path's figure is
// the median of its rounds, a ratio the median of the per-round ratios (ours over the peer's
// throughput, so above 1 is faster), which keeps a load change on a shared machine to the rounds it hit.
// MB/s is 10^6 bytes per second from start() to the return of waitForCompletion() (the logon and the
// agent's start included; a peer's from its start to its end, its handshake included). CPU seconds
// per GB count both ends: for the SDK the whole process, so the test server's TLS, element coding and
// file writes or reads are in it; for scp and curl the client and the server processes. Each side's
// busy share (its CPU time over the path's wall time, in cores) is printed beside the figures where
// the path can tell the sides apart (the SDK: the test server's threads against the rest of the
// process; the raw stream: its receiving thread against the rest), so a far side that limits a
// figure shows as the side near 100%.
//
// The source is written before the runs and read from the page cache; every destination is a file in
// the same folder (TMPDIR), removed after its run. Round 0 checks every result by SHA-256.
// Usage: bench_SdkTransferBench [size in MiB, default 1024] [--rounds=N] [--cores=A,B] [--no-peers]
//   [--only=TEXT]
//   --only=TEXT runs only the paths whose name holds TEXT, without ratios (to profile one path).
//   --cores=A,B pins the client side (the SDK's transfer, scp, curl, the stream's sender) to core A and
//   the server side (the test server, sshd, nginx, the stream's receiver) to core B.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/PeerRatio.h"
#include "bench/transfer_peers/PeerProcess.h"
#include "bench/transfer_peers/RawTlsStream.h"
#include "bench/transfer_peers/ThrowAwayNginx.h"
#include "bench/transfer_peers/ThrowAwaySshd.h"
#include "engine/platform/net_resolver.h"
#include "sdk/Transfer.h"
#include "sdk/TransferLibrary.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using bench::CorePair;
using bench::PeerRun;

const std::string kPrefix = "com.tessarin.interactivetransfer.engine.";
const std::string kCryptConfig =
    "{\"key\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\"iv\":\"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\"}";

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

struct SdkRun {
  bool download;
  std::string level;  // the engine logging property
  bool encrypted;
};

// One SDK transfer against a fresh test server (its threads on the far core, the transfer's on ours).
PeerRun runSdk(const SdkRun& what, const std::string& root, const std::string& file, const std::string& destination,
               const std::string& logs, CorePair cores) {
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
  bench::pinThisThread(cores.far);
  TransferServerOptions options;
  options.root = root;
  options.noDelay = true;  // as a server built for throughput sends
  TransferServer server(options);
  bench::pinThisThread(cores.ours);
  std::unique_ptr<Plx::Transfer> transfer;
  if (what.download)
    transfer = std::make_unique<Plx::Download>();
  else
    transfer = std::make_unique<Plx::Upload>();
  transfer->setUser("tester");
  transfer->setPassword("secret");
  transfer->setCaCertificate(server.caCertificatePem());
  transfer->setProperty(kPrefix + "url_list", "cvtcp://localhost:" + std::to_string(server.port()));
  transfer->setProperty(kPrefix + "destination_dir", destination);
  transfer->setProperty(kPrefix + "logging", what.level);
  transfer->setMaxRestarts(0);
  transfer->setLogDirectory(logs);
  transfer->setFiles({file});
  if (what.encrypted) transfer->setFileCryptConfig(kCryptConfig);
  PeerRun result;
  const double cpu = bench::processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (transfer->start() == 0) transfer->waitForCompletion();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.cpu = bench::processCpuSeconds() - cpu;
  result.ok = transfer->getState() == Plx::COMPLETED;
  transfer.reset();
  server.stop();  // joins its threads: their CPU time is all counted
  result.farCpu = server.threadCpuSeconds();
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  return result;
}

struct Path {
  std::string name;
  std::function<PeerRun()> run;
  std::string output;          // the file the run makes, checked and removed after it
  std::string expectedDigest;  // of the output
  std::vector<PeerRun> runs;
};

double megabytesPerSecond(const PeerRun& run, double bytes) { return bytes / run.seconds / 1e6; }

double medianRatio(const Path& ours, const Path& peer, double bytes, std::vector<double>* rounds = nullptr) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.runs.size() && i < peer.runs.size(); ++i)
    ratios.push_back(megabytesPerSecond(ours.runs[i], bytes) / megabytesPerSecond(peer.runs[i], bytes));
  if (rounds != nullptr) *rounds = ratios;
  return bench::median(ratios);
}

// One ratio line; a missed target is followed by `reason` when the design rules the target out.
void printRatio(const char* label, const Path& ours, const Path& peer, double bytes, double target,
                const std::string& reason = "") {
  std::vector<double> ratios;
  const double ratio = medianRatio(ours, peer, bytes, &ratios);
  std::printf("    %-28s %5.2f", label, ratio);
  if (target > 0) std::printf("  (target %.2f: %s)", target, ratio >= target ? "met" : "MISSED");
  std::printf("   rounds:");
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf("\n");
  if (target > 0 && ratio < target && !reason.empty()) std::printf("      ruled out by the design: %s\n", reason.c_str());
}

double medianCpuPerGb(const Path& path, double bytes) {
  std::vector<double> cpu;
  for (const PeerRun& run : path.runs) cpu.push_back(run.cpu / (bytes / 1e9));
  return bench::median(cpu);
}

}  // namespace

int main(int argc, char** argv) {
  long mebibytes = 1024;
  int rounds = 5;
  bool peers = true;
  std::string only;  // runs only the paths whose name contains it (for profiling one path)
  CorePair cores;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(argument.c_str() + 9));
    else if (argument.rfind("--cores=", 0) == 0)
      std::sscanf(argument.c_str() + 8, "%d,%d", &cores.ours, &cores.far);
    else if (argument == "--no-peers")
      peers = false;
    else if (argument.rfind("--only=", 0) == 0)
      only = argument.substr(7);
    else
      mebibytes = std::strtol(argument.c_str(), nullptr, 10);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(mebibytes) << 20;
  const double bytes = static_cast<double>(size);
  setenv("TECL_NETBIOS_FALLBACK", "off", 1);
  setenv("TECL_HOST_DISCOVERY", "off", 1);
  const net_lookup_settings offMachineOff{0, 0};
  net_set_lookup_settings(&offMachineOff);
  Plx::TransferLibrary::create();
  Plx::TransferLibrary::attachThread();

  TempFolder folder;
  const std::string source = folder.file("source.bin");
  const std::string root = folder.file("server"), downloads = folder.file("downloads"), logs = folder.file("logs");
  const std::string peerFolder = folder.file("peers");
  for (const std::string& path : {root + "/in", root + "/enc", root + "/up", downloads, logs, peerFolder})
    fs::create_directories(path);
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
  fs::create_hard_link(source, root + "/in/source.bin");
  // The encrypted download needs the server to hold the encrypted form: one encrypted upload makes it.
  if (!runSdk({false, "info", true}, root, source, "/enc", logs, cores).ok) {
    std::fprintf(stderr, "the encrypted upload that prepares the encrypted download failed\n");
    return 1;
  }
  const std::string encryptedDigest = sha256Of(root + "/enc/source.bin");

  std::printf("Whole transfers of %ld MiB over loopback, TLS 1.2 AES-256-GCM, %d rounds%s\n", mebibytes, rounds,
              cores.ours >= 0 ? (", client side on core " + std::to_string(cores.ours) + ", server side on core " +
                                 std::to_string(cores.far)).c_str()
                              : ", threads not pinned");
  std::vector<Path> paths;
  const std::string uploaded = root + "/up/source.bin", downloaded = downloads + "/source.bin";
  for (const char* level : {"fine", "info"}) {
    const std::string quoted = std::string(" \"") + level + "\"";
    paths.push_back({"SDK upload" + quoted,
                     [=] { return runSdk({false, level, false}, root, source, "/up", logs, cores); }, uploaded,
                     sourceDigest, {}});
    paths.push_back({"SDK download" + quoted,
                     [=] { return runSdk({true, level, false}, root, "in/source.bin", downloads, logs, cores); },
                     downloaded, sourceDigest, {}});
  }
  paths.push_back({"SDK upload \"fine\" AES-256-CTR content",
                   [=] { return runSdk({false, "fine", true}, root, source, "/up", logs, cores); }, uploaded,
                   encryptedDigest, {}});
  paths.push_back({"SDK download \"fine\" AES-256-CTR content",
                   [=] { return runSdk({true, "fine", true}, root, "enc/source.bin", downloads, logs, cores); },
                   downloaded, sourceDigest, {}});
  const bench::RsaCertificate identity = bench::makeRsaCertificate();
  const std::string streamed = peerFolder + "/stream.bin";
  paths.push_back({"raw TLS stream, file to file",
                   [=] { return bench::runRawTlsStream(identity, "ECDHE-RSA-AES256-GCM-SHA384", source, streamed, cores); },
                   streamed, sourceDigest, {}});
  paths.push_back({"raw TLS stream, file to memory",
                   [=] { return bench::runRawTlsStream(identity, "ECDHE-RSA-AES256-GCM-SHA384", source, "", cores); }, "",
                   "", {}});

  std::unique_ptr<bench::ThrowAwaySshd> sshd;
  std::unique_ptr<bench::ThrowAwayNginx> nginx;
  if (peers) {
    fs::create_directories(peerFolder + "/ssh");
    fs::create_directories(peerFolder + "/nginx");
    sshd = std::make_unique<bench::ThrowAwaySshd>(peerFolder + "/ssh", cores);
    nginx = std::make_unique<bench::ThrowAwayNginx>(peerFolder + "/nginx", identity, cores);
  }
  const std::string scpUp = peerFolder + "/scp-up.bin", scpDown = peerFolder + "/scp-down.bin";
  if (sshd && sshd->available()) {
    bench::ThrowAwaySshd* s = sshd.get();
    paths.push_back({"scp upload", [=] { return s->upload(source, scpUp); }, scpUp, sourceDigest, {}});
    paths.push_back({"scp download", [=] { return s->download(source, scpDown); }, scpDown, sourceDigest, {}});
  } else {
    std::printf("skipped: scp (%s)\n", sshd ? sshd->why().c_str() : "--no-peers");
  }
  if (nginx && nginx->available()) {
    bench::ThrowAwayNginx* n = nginx.get();
    fs::create_hard_link(source, n->www() + "/source.bin");
    const std::string got = peerFolder + "/curl-get.bin";
    paths.push_back({"curl PUT to nginx", [=] { return n->put(source, "put.bin"); }, n->www() + "/put.bin", sourceDigest,
                     {}});
    paths.push_back({"curl GET from nginx", [=] { return n->get("source.bin", got); }, got, sourceDigest, {}});
  } else {
    std::printf("skipped: curl and nginx (%s)\n", nginx ? nginx->why().c_str() : "--no-peers");
  }
  std::fflush(stdout);

  if (!only.empty()) {
    for (const Path& path : paths)
      if (path.name.find(only) != std::string::npos) {
        for (int round = 0; round < rounds; ++round) {
          const PeerRun run = path.run();
          std::error_code missing;
          if (!path.output.empty()) fs::remove(path.output, missing);
          std::printf("  %-44s %s %8.1f MB/s  %.2f CPU s per GB", path.name.c_str(), run.ok ? "ok" : "FAILED",
                      megabytesPerSecond(run, bytes), run.cpu / (bytes / 1e9));
          if (run.farCpu >= 0 && run.seconds > 0)
            std::printf("  busy: client %.0f%%, server %.0f%%", 100 * std::max(0.0, run.cpu - run.farCpu) / run.seconds,
                        100 * run.farCpu / run.seconds);
          std::printf("\n");
        }
      }
    Plx::TransferLibrary::cleanup();
    return 0;
  }
  bool good = true;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      Path& path = paths[(k + static_cast<std::size_t>(round) * 3) % paths.size()];
      PeerRun run = path.run();
      std::error_code missing;
      if (!path.output.empty()) {
        if (fs::file_size(path.output, missing) != size || (round == 0 && sha256Of(path.output) != path.expectedDigest))
          run.ok = false;
        fs::remove(path.output, missing);
      }
      if (!run.ok) {
        std::fprintf(stderr, "round %d: %s did not complete or is not the source\n", round, path.name.c_str());
        good = false;
      }
      path.runs.push_back(run);
    }
  }

  std::printf("\n  %-44s %10s %16s %13s %13s\n", "path (median of the rounds)", "MB/s", "CPU s per GB", "client busy",
              "server busy");
  std::map<std::string, const Path*> byName;
  for (const Path& path : paths) {
    std::vector<double> rates, cpu, near, far;
    for (const PeerRun& run : path.runs) {
      rates.push_back(megabytesPerSecond(run, bytes));
      cpu.push_back(run.cpu / (bytes / 1e9));
      if (run.farCpu >= 0 && run.seconds > 0) {
        near.push_back(std::max(0.0, run.cpu - run.farCpu) / run.seconds);
        far.push_back(run.farCpu / run.seconds);
      }
    }
    std::printf("  %-44s %10.1f %16.2f", path.name.c_str(), bench::median(rates), bench::median(cpu));
    if (!far.empty())
      std::printf(" %12.0f%% %12.0f%%\n", 100 * bench::median(near), 100 * bench::median(far));
    else
      std::printf(" %13s %13s\n", "-", "-");
    byName[path.name] = &path;
  }
  std::printf("  (busy: CPU time of that side over the path's wall time, in cores: the SDK's side is the process\n"
              "  less the test server's threads, the raw stream's the sender less its receiving thread)\n");

  // What the limit itself shows: how much of the file-to-memory stream a stream that stores the file
  // keeps, and what that stream costs.
  const Path& toFile = *byName["raw TLS stream, file to file"];
  const Path& toMemory = *byName["raw TLS stream, file to memory"];
  char text[512];
  std::snprintf(text, sizeof text,
                "every transfer stores the received file (the test server on an upload, the SDK on a download), "
                "which the file-to-memory stream does not; the raw stream that stores it reaches %.2f of it in this "
                "run, so a path that stores the file is measured against the file-to-file stream",
                medianRatio(toFile, toMemory, bytes));
  const std::string storesTheFile = text;

  std::printf("\n  ratios of the SDK's throughput to the peer's (median of the per-round ratios):\n");
  for (const char* level : {"fine", "info"}) {
    for (const bool download : {false, true}) {
      const std::string name = std::string(download ? "SDK download" : "SDK upload") + " \"" + level + "\"";
      const Path& ours = *byName[name];
      const double perGb = medianCpuPerGb(ours, bytes);
      // The CPU target is the raw stream's for the same work (file to file), with a tenth to spare.
      const double cpuTarget = 1.1 * medianCpuPerGb(toFile, bytes);
      std::printf("  %s: CPU %.2f s per GB both sides, %.2f of the raw stream's (target at most %.2f s, 1.1 of it: "
                  "%s)\n",
                  name.c_str(), perGb, perGb / medianCpuPerGb(toFile, bytes), cpuTarget,
                  perGb <= cpuTarget ? "met" : "MISSED");
      printRatio("vs raw TLS, file to memory", ours, toMemory, bytes, 0.8, storesTheFile);
      printRatio("vs raw TLS, file to file", ours, toFile, bytes, 0.9);
      const char* scp = download ? "scp download" : "scp upload";
      if (byName.count(scp)) printRatio(download ? "vs scp download" : "vs scp upload", ours, *byName[scp], bytes, 1.2);
      const char* curl = download ? "curl GET from nginx" : "curl PUT to nginx";
      if (byName.count(curl)) printRatio(download ? "vs curl GET" : "vs curl PUT", ours, *byName[curl], bytes, 1.0);
    }
  }
  for (const bool download : {false, true}) {
    const char* plain = download ? "SDK download \"fine\"" : "SDK upload \"fine\"";
    const std::string crypt = std::string(plain) + " AES-256-CTR content";
    printRatio(download ? "content encryption, download" : "content encryption, upload", *byName[crypt], *byName[plain],
               bytes, 0);
  }
  bench::print_openssl_aes_ctr_speed();
  sshd.reset();
  nginx.reset();
  Plx::TransferLibrary::cleanup();
  return good ? 0 : 1;
}
