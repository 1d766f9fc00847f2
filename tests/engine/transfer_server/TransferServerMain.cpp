// The test transfer server as a program of its own, for running the product on one machine: it
// serves a folder on 127.0.0.1 at a free port (uploads are stored below it, its files are offered for
// download), keeps a journal of what it saw and ends cleanly on SIGTERM, SIGINT or SIGHUP (exit 0).
//
//   TestTransferServer --root DIR [--journal FILE] [--ca FILE] [--user NAME] [--password TEXT]
//                      [--offer NAME=BYTES]...
//
// --offer writes a file of that many bytes (a fixed pattern, so that its digest is known) as NAME
// below the root, when no file of that name is there; without any --offer, "offered/sample.txt"
// (4096 bytes) and "offered/sample.bin" (1 MiB) are written. --ca writes the PEM of the server's CA,
// which a client must trust (default: ca.pem beside the journal); the journal defaults to
// transfer-server.journal beside the root. The password (default "secret") is never printed or
// journalled. Once listening it prints one JSON line on standard output:
//   {"service":"transfer","pid":N,"host":"localhost","port":P,"user":"...","root":"...","ca":"...",
//    "journal":"...","offered":["offered/sample.txt",...]}
// Journal lines: "listening on 127.0.0.1:<port>", then one per transcript entry but the content
// ("data") elements: "<connection> <channel> <received|sent> line|event|fault <text>" or "... element
// <type> stream <s> length <n>" (a "userdata" logon line shows only its name), and "stopped by
// signal <n>" last. A bad command line prints its error on standard error and exits 2.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/JournalFile.h"
#include "tests/support/StandInCommandLine.h"
#include "tests/support/TerminationSignal.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string root;
  std::string journal;
  std::string ca;
  std::string user = "tester";
  std::string password = "secret";
  std::vector<std::pair<std::string, std::uint64_t>> offers;
};

const char* channelName(Channel channel) {
  switch (channel) {
    case Channel::control: return "control";
    case Channel::data: return "data";
    case Channel::probe: return "probe";
    default: return "unknown";
  }
}

const char* kindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::line: return "line";
    case EntryKind::element: return "element";
    case EntryKind::event: return "event";
    default: return "fault";
  }
}

// The journal line of a transcript entry; empty for content elements.
std::string journalLine(const TranscriptEntry& entry) {
  if (entry.kind == EntryKind::element && entry.elementType == wire::data) return std::string();
  std::string line = std::to_string(entry.connection) + " " + channelName(entry.channel) + " " +
                     (entry.direction == Direction::received ? "received " : "sent ") + kindName(entry.kind) + " ";
  if (entry.kind == EntryKind::element)
    return line + std::to_string(entry.elementType) + " stream " + std::to_string(entry.stream) + " length " +
           std::to_string(entry.length);
  // The logon's encrypted password stays out of the journal.
  if (entry.text.rfind("userdata ", 0) == 0) return line + "userdata ******";
  return line + entry.text;
}

// A safe relative name: not empty, no "..", not absolute.
bool isRelativeName(const std::string& name) {
  const fs::path path(name);
  if (name.empty() || path.is_absolute()) return false;
  for (const fs::path& part : path)
    if (part == ".." || part == ".") return false;
  return true;
}

// The fixed pattern of an offered file: its digest depends on its size alone.
void writeOffer(const fs::path& file, std::uint64_t bytes) {
  if (fs::exists(file)) return;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string block(65536, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write the offered file " + file.string());
}

Options parse(int argc, char** argv) {
  Options options;
  for (const auto& [name, value] : optionPairs(argc, argv)) {
    if (name == "--root") {
      options.root = value;
    } else if (name == "--journal") {
      options.journal = value;
    } else if (name == "--ca") {
      options.ca = value;
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--password") {
      options.password = value;
    } else if (name == "--offer") {
      const auto equals = value.rfind('=');
      if (equals == std::string::npos || !isRelativeName(value.substr(0, equals)))
        throw std::invalid_argument("--offer wants NAME=BYTES with a relative NAME: " + value);
      const std::string bytes = value.substr(equals + 1);
      if (bytes.empty() || bytes.size() > 12 || bytes.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("--offer wants a decimal byte count below 10^12: " + value);
      options.offers.emplace_back(value.substr(0, equals), std::stoull(bytes));
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (options.root.empty()) throw std::invalid_argument("--root DIR is required");
  if (options.offers.empty()) options.offers = {{"offered/sample.txt", 4096}, {"offered/sample.bin", 1048576}};
  const fs::path root = fs::absolute(options.root).lexically_normal();
  options.root = root.string();
  if (options.journal.empty()) options.journal = (root.parent_path() / "transfer-server.journal").string();
  if (options.ca.empty()) options.ca = (fs::path(options.journal).parent_path() / "ca.pem").string();
  return options;
}

int run(const Options& options) {
  fs::create_directories(options.root);
  for (const auto& [name, bytes] : options.offers) writeOffer(fs::path(options.root) / name, bytes);
  JournalFile journal(options.journal);

  TransferServerOptions serverOptions;
  serverOptions.root = options.root;
  serverOptions.user = options.user;
  serverOptions.password = options.password;
  TransferServer server(serverOptions);
  server.observe([&journal](const TranscriptEntry& entry) {
    const std::string line = journalLine(entry);
    if (!line.empty()) journal.write(line);
  });
  {
    std::ofstream ca(options.ca, std::ios::binary | std::ios::trunc);
    ca << server.caCertificatePem();
    if (!ca) throw std::runtime_error("cannot write the CA certificate to " + options.ca);
  }
  journal.write("listening on 127.0.0.1:" + std::to_string(server.port()));

  Json::Value ready(Json::objectValue);
  ready["service"] = "transfer";
  ready["pid"] = static_cast<Json::Int>(::getpid());
  ready["host"] = "localhost";
  ready["port"] = server.port();
  ready["user"] = options.user;
  ready["root"] = options.root;
  ready["ca"] = options.ca;
  ready["journal"] = options.journal;
  ready["offered"] = Json::Value(Json::arrayValue);
  for (const auto& offer : options.offers) ready["offered"].append(offer.first);
  std::cout << JsonValueHelper::compactText(ready) << std::flush;

  const int signal = waitForTermination();
  server.stop();
  journal.write("stopped by signal " + std::to_string(signal));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  blockTermination();
  return runStandIn("TestTransferServer", [&] { return run(parse(argc, argv)); });
}
