// HTTP answers read from a connection over a scripted socket device: the status line, the header block,
// bodies of fixed length, chunked or up to the end, interim answers, and a proxy's answer to CONNECT
// followed by the upgrade of the connection to TLS.
//
// Input: the server's bytes, then (at the end, where FuzzedDataProvider takes numbers from) a seed for
// the sizes of the pieces the bytes arrive in and a mode byte; in the tunnel mode the bytes after "|TLS|"
// come over the upgraded connection.
//
// Properties:
// - only std::exception errors leave the response (the client turns them into status -1 results);
// - the body reads the same whole, in small pieces and through a clone (read twice): same text, or a
//   failure each way;
// - the header block written back and parsed again gives the same map;
// - after a 200 to CONNECT, the answer read over the upgraded connection is exactly the answer read
//   from those bytes on a fresh connection: nothing the proxy sent leaks past the upgrade point.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "http/HttpHeadResponse.h"
#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"
#include "http/TcpIostream.h"
#include "tests/support/ScriptedDevice.h"

namespace {

// The sizes of the pieces, replayed identically for every read of the same bytes.
std::deque<std::string> pieces(const std::string& bytes, std::uint32_t seed) {
  std::deque<std::string> out;
  std::uint32_t state = seed | 1;
  for (std::size_t at = 0; at < bytes.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Mostly small pieces, now and then a large one, as a socket hands them over.
    const std::size_t size = (state & 7) == 0 ? 1 + state % 5000 : 1 + state % 24;
    const std::size_t n = std::min(bytes.size() - at, size);
    out.push_back(bytes.substr(at, n));
    at += n;
  }
  return out;
}

std::shared_ptr<rest::net::tcp_iostream> connection(std::shared_ptr<ScriptedDevice> device) {
  auto stream = std::make_shared<rest::net::tcp_iostream>();
  stream->setDevice(std::move(device));
  return stream;
}

std::shared_ptr<rest::net::tcp_iostream> connection(const std::string& bytes, std::uint32_t seed) {
  return connection(std::make_shared<ScriptedDevice>(pieces(bytes, seed)));
}

// What reading gave: the failure, or the status, the headers and the body.
struct Outcome {
  bool failed = false;
  std::int32_t status = 0;
  std::string headers;
  std::string body;
  bool operator==(const Outcome& other) const {
    return failed == other.failed && status == other.status && headers == other.headers && body == other.body;
  }
};

std::string headerText(const rest::http_response& response) {
  std::ostringstream out;
  response.headers()->writeTo(out);
  return out.str();
}

// The final answer as the client reads it: 100 answers are passed over, the others inside the response.
template <typename Response> std::shared_ptr<rest::http_response> readFinal(const std::shared_ptr<rest::net::tcp_iostream>& conn) {
  std::shared_ptr<rest::http_response> response = std::make_shared<Response>(conn);
  while (response->statusCode() == 100) response = std::make_shared<Response>(conn);
  return response;
}

enum class Way { whole, pieces, clone };

template <typename Response> Outcome read(const std::shared_ptr<rest::net::tcp_iostream>& conn, Way way) {
  Outcome outcome;
  try {
    auto response = readFinal<Response>(conn);
    outcome.status = response->statusCode();
    outcome.headers = headerText(*response);
    (void)response->toString();
    (void)response->closesConnection();
    if (way == Way::whole) {
      outcome.body = response->body();
    } else if (way == Way::pieces) {
      char buffer[7];
      for (std::size_t n; (n = response->read(buffer, sizeof buffer)) > 0;) outcome.body.append(buffer, n);
    } else {
      auto copy = response->clone();
      outcome.body = copy->body();
      std::ostringstream again;
      copy->writeTo(again);
      FUZZ_CHECK(again.str() == outcome.body);
    }
  } catch (const std::exception&) {
    outcome = Outcome();
    outcome.failed = true;
  }
  return outcome;
}

template <typename Response> Outcome readEveryWay(const std::string& bytes, std::uint32_t seed) {
  const Outcome whole = read<Response>(connection(bytes, seed), Way::whole);
  FUZZ_CHECK(read<Response>(connection(bytes, seed), Way::pieces) == whole);
  FUZZ_CHECK(read<Response>(connection(bytes, seed), Way::clone) == whole);
  return whole;
}

void checkHeaderRoundTrip(const std::string& bytes) {
  rest::http_headers parsed;
  std::istringstream in(bytes);
  try {
    parsed.parse(in);
  } catch (const std::exception&) {
    return;  // a line or block over its limit
  }
  std::ostringstream written;
  parsed.writeTo(written);  // a parsed name or value never holds a line break, so this never throws
  rest::http_headers again;
  std::istringstream back(written.str());
  again.parse(back);
  std::ostringstream rewritten;
  again.writeTo(rewritten);
  FUZZ_CHECK(rewritten.str() == written.str());
}

void tunnel(const std::string& bytes, std::uint32_t seed) {
  const std::size_t marker = bytes.find("|TLS|");
  const std::string proxyBytes = bytes.substr(0, marker);
  const std::string tlsBytes = marker == std::string::npos ? std::string() : bytes.substr(marker + 5);

  auto tls = std::make_shared<ScriptedDevice>(pieces(tlsBytes, seed));
  auto plain = std::make_shared<ScriptedDevice>(pieces(proxyBytes, seed), tls);
  auto conn = connection(plain);
  try {
    rest::http_response answer(conn);
    if (answer.statusCode() != 200) return;  // refused: the answer is the attempt's response
    // A proxy that closed the connection while answering leaves no tunnel (a real handshake fails).
    if (!conn->good()) return;
    conn->upgradeToTls("target.example.test");
  } catch (const std::exception&) {
    return;
  }
  FUZZ_CHECK(plain->upgradedCalls() == 1);
  const Outcome inner = read<rest::http_response>(conn, Way::whole);
  FUZZ_CHECK(inner == read<rest::http_response>(connection(tlsBytes, seed), Way::whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int mode = input.ConsumeIntegralInRange<int>(0, 3);
  const auto seed = input.ConsumeIntegral<std::uint32_t>();
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  switch (mode) {
    case 0:
      readEveryWay<rest::http_response>(bytes, seed);
      break;
    case 1:
      readEveryWay<rest::http_head_response>(bytes, seed);
      break;
    case 2:
      tunnel(bytes, seed);
      break;
    default:
      checkHeaderRoundTrip(bytes);
      break;
  }
  return 0;
}
