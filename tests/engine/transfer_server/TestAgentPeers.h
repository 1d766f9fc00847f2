#pragma once
// What the tests of the test transfer server need beyond TestClient: a server with a temporary
// root and one control and one data channel logged on and started, and the engine's zlib handling
// of manifest bytes, written here with zlib directly (not through the server's own stream classes).

#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/transfer_server/TestClient.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

// One zlib stream in one direction, as the engine runs it (deflate level 4, sync flushes).
class TestDeflate {
 public:
  TestDeflate() { deflateInit(&stream_, 4); }
  ~TestDeflate() { deflateEnd(&stream_); }
  std::string operator()(const std::string& in, int flush) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    int result;
    do {
      unsigned char chunk[65536];
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      result = deflate(&stream_, flush);
      out.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream_.avail_out);
    } while (stream_.avail_out == 0 && result == Z_OK);
    return out;
  }

 private:
  z_stream stream_{};
};

class TestInflate {
 public:
  TestInflate() { inflateInit(&stream_); }
  ~TestInflate() { inflateEnd(&stream_); }
  // The inflated bytes; `ended` once the stream's end came.
  std::string operator()(const std::string& in) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    int result;
    do {
      unsigned char chunk[65536];
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      result = inflate(&stream_, Z_SYNC_FLUSH);
      out.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream_.avail_out);
      if (result == Z_STREAM_END) ended = true;
    } while (result == Z_OK && (stream_.avail_in > 0 || stream_.avail_out == 0));
    return out;
  }
  bool ended = false;

 private:
  z_stream stream_{};
};

// A server with a temporary root, and an engine's control and data channel to it.
struct AgentPeers {
  // `prepare` fills the root before the channels start (a download describes its files at once).
  explicit AgentPeers(const std::string& role, std::vector<std::string> package, TransferServerOptions options = {},
                      const std::function<void(const TempFolder&)>& prepare = nullptr, const std::string& itcWord = "high") {
    if (prepare) prepare(root);
    options.root = root.path();
    options.heartbeatInterval = std::chrono::milliseconds(0);
    server = std::make_unique<TransferServer>(options);
    role_ = role;
    package_ = std::move(package);
    itcWord_ = itcWord;
    reconnect();
  }

  // A new attempt: new control and data channels to the same server (a new control session).
  void reconnect() {
    control = std::make_unique<TestClient>(server->port());
    data = std::make_unique<TestClient>(server->port());
    ready = control->connectAndLogOn(*server, itcWord_) && (port = control->startAgent(*server, role_, package_)) > 0 &&
            data->connectAndLogOn(*server, itcWord_) && data->startDataChannel(*server, port);
  }

  TempFolder root;
  std::unique_ptr<TransferServer> server;
  std::unique_ptr<TestClient> control;
  std::unique_ptr<TestClient> data;
  int port = -1;
  bool ready = false;

 private:
  std::string role_;
  std::vector<std::string> package_;
  std::string itcWord_;
};

inline wire::FileHeader fileHeader(std::uint32_t sequence, const std::string& name, std::uint64_t size,
                                   std::uint16_t mode = 0x81A4) {
  wire::FileHeader header;
  header.sequence = sequence;
  header.name = name;
  header.size = size;
  header.mode = mode;
  header.restartable = (mode & 0xF000) == 0x8000;
  header.modifyTime = 1700000000;
  header.accessTime = 1700000000;
  return header;
}
