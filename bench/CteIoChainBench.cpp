// Throughput of the content-encryption chain: a 256 MiB temporary file read through the session's
// file-operations table (64000-byte reads, as the engine's send stream makes them) and written back
// (65532-byte writes, as the receiver makes them), plain and with AES-256-CTR, in MB/s and CPU seconds
// per GB, beside `openssl speed` for AES-256-CTR on this machine in the same run.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/PeerRatio.h"
#include "bench/transfer_peers/PeerProcess.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_file_ops.h"
#include "sdk/CteIoBridge.h"
#include "tests/support/TempFolder.h"

namespace {

// A whole number of the 1 MiB blocks that main writes, so the source comes out at exactly this
// size.
constexpr std::size_t kFileSize = 256u << 20;

// Reader and writer get the same fixed key and counter block and differ only in `direction`:
// measure passes 1 for reading and 0 for writing. Without encryption the maker stays empty.
std::shared_ptr<tessarin::cte_io_bridge> makeBridge(bool encrypted, int direction) {
  tessarin::cte_io_bridge::chain_maker maker;
  if (encrypted) {
    auto filters = std::make_shared<tessarin::cte_io_filter_builder>(
        direction, tessarin::cte_io_filter_attribute_list{{{"aes-256-ctr",
                                                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                                            "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"}}});
    // The lambda holds its own share of the builder, so the builder outlives this function for as
    // long as the bridge keeps the maker.
    maker = [filters] { return filters->build(); };
  }
  return std::make_shared<tessarin::cte_io_bridge>(std::make_shared<ZdxCteIoDevice>(), maker);
}

void measure(const char* what, bool encrypted, const std::string& source, const std::string& target) {
  auto reader = makeBridge(encrypted, 1);
  auto writer = makeBridge(encrypted, 0);
  tecl_file_ops in{}, out{};
  reader->fillTable(&in);
  writer->fillTable(&out);
  std::vector<char> buffer(65532);
  // The clocks start before the opens and stop after the closes, so work the chain does at either
  // end is counted.
  const auto began = std::chrono::steady_clock::now();
  const double cpuBegan = bench::processCpuSeconds();
  const int32_t fdIn = in.open(in.context, source.c_str(), FS_O_RDONLY | FS_O_BINARY);
  const int32_t fdOut = out.open(out.context, target.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC | FS_O_BINARY, 0644);
  std::size_t moved = 0;
  for (;;) {
    const int32_t n = in.read(in.context, fdIn, buffer.data(), 64000);
    // Zero is the end of the file and a negative count an error; both end the loop, as does a
    // short write. `moved` counts completed writes only, so a printed size below 256 MiB reveals a
    // copy that stopped early.
    if (n <= 0) break;
    if (out.write(out.context, fdOut, buffer.data(), n) != n) break;
    moved += static_cast<std::size_t>(n);
  }
  in.close(in.context, fdIn);
  out.close(out.context, fdOut);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cpu = bench::processCpuSeconds() - cpuBegan;
  // Rates use decimal units while the size is printed in MiB: a full run moves 0.268 GB, which in
  // 0.5 s gives about 537 MB/s.
  const double gb = static_cast<double>(moved) / 1e9;
  std::printf("%-32s %8.1f MB/s  %6.2f CPU s/GB  (read + write of %zu MiB)\n", what, gb * 1000 / seconds, cpu / gb,
              moved >> 20);
}

}  // namespace

int main() {
  sys_thread_register();
  TempFolder folder;
  const std::string source = folder.path() + "/source", target = folder.path() + "/target";
  {
    // The fixed seed yields the same content in every run. The enclosing block closes the stream,
    // so the source is completely written before the first measurement opens it.
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream file(source, std::ios::binary);
    for (std::size_t at = 0; at < kFileSize; at += block.size() * 8) {
      for (auto& word : block) word = gen();
      file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  measure("chain, plain", false, source, target);
  // Overwrites the first run's target, which the writer opens with truncation.
  measure("chain, AES-256-CTR both ways", true, source, target);
  bench::print_openssl_aes_ctr_speed();
  sys_thread_unregister();
  return 0;
}
