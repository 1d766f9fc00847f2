// Folder copies: FileStat::copyFolder against `cp -r` run from the same process, on the same file
// system (the temporary folder), for 10,000 small files in 100 folders and for one 2 GiB file. Before
// every timed run the destination is removed and the file system flushed (`sync`), so that neither
// side pays for the other's write-back. Our copy includes its one flush of the destination at the end;
// `cp -r` flushes nothing.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_FolderCopyBench [big-file-MiB]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/PeerRatio.h"
#include "common/FileStatWin.h"

namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void writeFile(const fs::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(std::min<std::size_t>(size, 1 << 20), fill);
  for (std::size_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void compareCopies(const std::string& name, const fs::path& source, const fs::path& destination, double bytes) {
  auto clear = [&] {
    fs::remove_all(destination);
    ::sync();
  };
  auto ours = [&] {
    fileops::FileStatWin stat{fileops::FilePath(source.string())};
    if (!stat.copyFolder(fileops::FilePath(destination.string()))) throw std::runtime_error("copyFolder failed");
  };
  auto peer = [&] { run("cp -r '" + source.string() + "' '" + destination.string() + "'"); };
  bench::compare(name, ours, peer, 1, bytes, clear);
  fs::remove_all(destination);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bigMebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  const fs::path root = fs::temp_directory_path() / ("tessarin-copy-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");

  const fs::path small = root / "small";
  std::size_t smallBytes = 0;
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path dir = small / ("folder-" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < 100; ++file) {
      const std::size_t size = 512 + static_cast<std::size_t>((folder * 100 + file) * 37 % 7680);
      writeFile(dir / ("file-" + std::to_string(file) + ".dat"), size, static_cast<char>('a' + file % 26));
      smallBytes += size;
    }
  }
  compareCopies("10,000 small files vs cp -r", small, root / "small-copy", static_cast<double>(smallBytes));
  fs::remove_all(small);

  const fs::path big = root / "big";
  fs::create_directories(big);
  writeFile(big / "one.bin", bigMebibytes << 20, 'z');
  compareCopies("one " + std::to_string(bigMebibytes) + " MiB file vs cp -r", big, root / "big-copy",
                static_cast<double>(bigMebibytes << 20));

  fs::remove_all(root);
  return 0;
}
