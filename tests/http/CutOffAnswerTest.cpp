// Answers that a server breaks off, against the loopback server: every cut is a failed attempt
// (status -1 naming the cut) with the designed retries, never a shorter success; a body that runs to
// the connection's clean end is still whole; a kept connection stays in step after chunk trailers;
// an upload answered early is answered once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "http/HttpStreamRequest.h"
#include "tests/http/RequestFixtures.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PollUntil.h"

using namespace std::chrono_literals;

namespace {

constexpr auto readTimeout = 200ms;

// How the server breaks the answer off after sending its first part.
enum class Cut { close, reset, stall };

struct CutCase {
  const char* name;
  bool tls;
  std::string sent;  // what the server sends of its answer
  Cut cut;
  bool cancel;           // the test cancels the request while it waits for the rest
  int status;            // of the returned response
  std::string reason;    // its reason phrase ("" for an answer)
  std::string body;      // of an answer
  std::size_t attempts;  // requests the server received
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

const std::string fixedHead = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string partial = "{\"partial\":";  // 11 of 20 bytes
const std::string fixedCut = "Network error: response body cut short: 11 of 20 bytes received, ";
const std::string chunkedCut = "Network error: chunked response body cut short before its last chunk: ";
const std::string headCut = "Network error: response head cut short before its empty line: ";

std::vector<CutCase> cutCases() {
  const std::string closed = "the server closed the connection";
  const std::string chunks = "5\r\nhello\r\n";
  return {
      {"ClosedInFixedLengthBody", false, fixedHead + partial, Cut::close, false, -1, fixedCut + closed, "", 3},
      {"ClosedInChunkedBody", false, chunkedHead + chunks, Cut::close, false, -1, chunkedCut + closed, "", 3},
      {"ClosedInFixedLengthBodyTls", true, fixedHead + partial, Cut::close, false, -1, fixedCut + closed, "", 3},
      {"ClosedInChunkedBodyTls", true, chunkedHead + chunks, Cut::close, false, -1, chunkedCut + closed, "", 3},
      {"ResetInBody", false, fixedHead + partial, Cut::reset, false, -1,
       "Network error: Connection reset by peer (104)", "", 3},
      {"ResetInBodyTls", true, fixedHead + partial, Cut::reset, false, -1,
       "Network error: Connection reset by peer (104)", "", 3},
      {"StalledInBody", false, fixedHead + partial, Cut::stall, false, -1,
       fixedCut + "no data within the read time-out", "", 3},
      {"StalledInChunkedBodyTls", true, chunkedHead + chunks, Cut::stall, false, -1,
       chunkedCut + "no data within the read time-out", "", 3},
      {"StalledInBodyToTheEnd", false, "HTTP/1.0 200 OK\r\n\r\n" + partial, Cut::stall, false, -1,
       "Network error: response body cut short: no data within the read time-out", "", 3},
      // A cancel makes no further attempt.
      {"CancelledInBody", false, fixedHead + partial, Cut::stall, true, -1, "the request was cancelled", "", 1},
      {"ClosedInHead", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Cut::close, false, -1, headCut + closed,
       "", 3},
      {"ClosedInHeadTls", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Cut::close, false, -1,
       headCut + closed, "", 3},
      // Without a length or chunks the server's close is the end of the body.
      {"BodyToTheCleanEnd", false, "HTTP/1.0 200 OK\r\n\r\n" + partial, Cut::close, false, 200, "", partial, 1},
      {"BodyToTheCleanEndTls", true, "HTTP/1.0 200 OK\r\n\r\n" + partial, Cut::close, false, 200, "", partial, 1},
  };
}

class CutOffAnswer : public ::testing::TestWithParam<CutCase> {
 protected:
  CutOffAnswer() { logger::get_logger("tcp_socket")->set_level(logger::debug); }

  std::size_t linesContaining(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& line : capture.lines()) count += line.find(part) != std::string::npos;
    return count;
  }

  // Constructed before the first TLS connection of the test's process.
  fixtures::TrustedTls trusted;
  LineCapture capture;
};

TEST_P(CutOffAnswer, IsAFailedAttemptWithTheDesignedRetries) {
  const CutCase& c = GetParam();
  std::atomic<int> answered{0};
  LoopbackServer server(
      [&](LoopbackConnection& connection) {
        while (!connection.readRequest().empty()) {
          connection.send(c.sent);
          ++answered;
          switch (c.cut) {
            case Cut::close: return;
            case Cut::reset: connection.reset(); return;
            case Cut::stall: break;
          }
          // Silent until the client gives up on the connection (it closes it) or the server stops.
          while (connection.readSome()) {
          }
          return;
        }
      },
      c.tls ? std::optional<ServerTls>(trusted.serverTls()) : std::nullopt);
  const std::string target = (c.tls ? "https://localhost:" : "http://localhost:") + std::to_string(server.port()) + "/";

  rest::http_client client;
  fixtures::SleepLog waits;
  fixtures::recordWaits(client, waits);
  auto request = client.get(fixtures::parse(target));
  request->setReadTimeout(c.cancel ? 10s : readTimeout);

  std::future<std::shared_ptr<rest::http_response>> sent =
      std::async(std::launch::async, [&] { return request->send(); });
  if (c.cancel) {
    ASSERT_TRUE(pollUntil([&] { return answered.load() == 1; }));
    std::this_thread::sleep_for(50ms);  // the client reads the first part and waits for the rest
    request->cancel();
  }
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  auto response = sent.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), c.status);
  if (c.cancel) {
    // The cancel may find the head or the body unread: either way the cut and its reason are named.
    EXPECT_NE(response->reasonPhrase().find("cut short"), std::string::npos) << response->reasonPhrase();
    EXPECT_NE(response->reasonPhrase().find(c.reason), std::string::npos) << response->reasonPhrase();
  } else if (c.status == -1) {
    EXPECT_EQ(response->reasonPhrase(), c.reason);
  } else {
    EXPECT_EQ(response->body(), c.body);
  }
  server.stop();
  EXPECT_EQ(static_cast<std::size_t>(answered.load()), c.attempts);
  const std::vector<std::uint32_t> designedWaits =
      c.attempts == 3 ? std::vector<std::uint32_t>{100, 200} : std::vector<std::uint32_t>{};
  EXPECT_EQ(waits.waits(), designedWaits);
  // A stall ends each attempt after one read time-out, not two.
  if (c.cut == Cut::stall && !c.cancel) {
    EXPECT_EQ(linesContaining("read wait timed out after 200 ms"), c.attempts);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CutOffAnswer, ::testing::ValuesIn(cutCases()),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A chunked answer with trailer lines, then a second answer on the same kept connection: both arrive
// whole, the second is not taken for the rest of the first.
TEST(KeptConnection, ChunkTrailersAreReadBeforeTheNextAnswer) {
  LoopbackServer server(LoopbackServer::answers({
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nfirst\r\n0\r\nX-Checksum: 12\r\nX-More: yes\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 6\r\n\r\nsecond",
  }));
  rest::http_client client;
  auto request = client.get(fixtures::parse(server.url("/twice")));
  request->setKeepAlive(true);
  auto first = request->send();
  auto second = request->send();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->statusCode(), 200);
  EXPECT_EQ(first->body(), "first");
  EXPECT_EQ(second->statusCode(), 200);
  EXPECT_EQ(second->body(), "second");
  EXPECT_EQ(server.connectionCount(), 1u);
}

// A server that refuses an upload from its head (413) and resets the connection while the body is
// still being sent: the refusal is the answer, and the upload is not sent again.
TEST(EarlyAnswer, UploadRefusedWhileSendingIsAnsweredOnce) {
  fixtures::TrustedTls trusted;
  struct Case {
    bool tls;
    std::string refusal;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {false, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big!", 413, "too big!"},
      {false, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 8\r\n\r\nwho are?", 401, "who are?"},
      {true, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big!", 413, "too big!"},
  };
  for (const Case& c : cases) {
    std::atomic<int> heads{0};
    LoopbackServer server(
        [&](LoopbackConnection& connection) {
          if (connection.readUntil("\r\n\r\n").empty()) return;
          ++heads;
          connection.send(c.refusal);
          std::this_thread::sleep_for(200ms);  // the answer reaches the client's side before the reset
          connection.reset();
        },
        c.tls ? std::optional<ServerTls>(trusted.serverTls()) : std::nullopt);
    rest::http_client client;
    fixtures::SleepLog waits;
    fixtures::recordWaits(client, waits);
    auto request = client.post(fixtures::parse((c.tls ? "https://localhost:" : "http://localhost:") +
                                               std::to_string(server.port()) + "/upload"));
    const std::string block(1 << 20, 'u');
    constexpr int blocks = 64;  // far more than the connection's buffers hold
    request->headers()->set("content-length", std::to_string(block.size() * blocks));
    std::dynamic_pointer_cast<rest::http_stream_request>(request)->setContent([&](std::ostream& out) {
      for (int i = 0; i < blocks; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    });
    auto response = request->send();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), c.status) << response->reasonPhrase();
    EXPECT_EQ(response->body(), c.body);
    server.stop();
    EXPECT_EQ(heads.load(), 1) << c.status;
    EXPECT_EQ(server.connectionCount(), 1u) << c.status;
    EXPECT_TRUE(waits.waits().empty()) << c.status;
  }
}

}  // namespace
