// Log lines to a file: a logger of the registry writing through the log start-up's file (LogInit,
// daily rotation) against POCO's FileChannel given the finished line of the same length, each to its
// own file in a temporary folder, in the same process.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_LogLineBench

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include "bench/PeerRatio.h"
#include "logging/Logger.h"
#include "logging/files/LogInit.h"

int main() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("tessarin-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  LogInit init("BenchProgram");
  init.setBasePath(fileops::FilePath(folder.string()));
  init.setLogFolder(fileops::FilePath("logs"));
  init.start();
  const auto log = logger::get_logger("TransferQueue");
  const std::string message = "queued upload 42 of 97: report-2026-12-19.pdf (1048576 bytes) to /inbox";

  // The peer writes a line as long as ours: the same message behind a prefix of our prefix's length.
  const std::string line =
      logger::format_time_prefix(0, 0x1a2b) + " BenchProgram[" + std::to_string(::getpid()) + "] [TransferQueue-INFO] " +
      message;
  Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
  file->setProperty("path", (folder / "peer.log").string());
  file->open();

  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");
  bench::compare(
      "log line to a file vs POCO FileChannel", [&] { log->info(message); },
      [&] { file->log(Poco::Message("TransferQueue", line, Poco::Message::PRIO_INFORMATION)); }, 200000);

  logger::set_line_callback(nullptr);
  file->close();
  fs::remove_all(folder);
  return 0;
}
