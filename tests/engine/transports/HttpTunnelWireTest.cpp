// The HTTP tunnel's wire format: request templates byte for byte, segments, the response header
// parser's table of cases, and the poll-tick and burst rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/err_numbers.h"
#include "engine/transports/httptrans_response.h"
#include "engine/transports/httptrans_wire.h"

namespace {

// Both templates end with these lines. They use bare LF, and the empty last line is what closes
// the header, so a missing or extra newline here would move the point where a body starts.
const char kTail[] =
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n"
    "Connection: keep-alive\n"
    "\n";
// This block stands straight after the request line in both templates. The order differs only
// after it: GET adds Cookie, User-Agent and Host, while POST adds User-Agent, Host and
// Content-Length.
const char kCommon[] =
    "HTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n"
    "Proxy-Connection: Keep-Alive\n";

// Each header is built from the same values that go into the formatter, then checked twice. The
// returned count must equal the text's size, which leaves out the terminating NUL, and reading the
// buffer as a C string proves that the NUL was written.
TEST(HttpTunnelTemplates, GetAndPostDirectAndThroughAProxyAreByteExact) {
  char out[HTTPTRANS_HEADER_SIZE];
  const int64_t unique = 1766140800123LL;
  for (int proxied = 0; proxied < 2; ++proxied) {
    const httptrans_target target{"files.example.test", 8443, proxied};
    const std::string prefix = proxied ? "http://files.example.test:8443" : "";
    const std::string get = std::string("GET ") + prefix + "/tessarin/tunnel/v2/http?unique=1766140800123 HTTP/1.1\n" +
                            kCommon + "Cookie: p=AAAA-_==\nUser-Agent: Tessarin HTTP Tunnel Client\n" +
                            "Host: files.example.test:8443\n" + kTail;
    ASSERT_EQ(httptrans_format_get(out, sizeof out, target, unique, "AAAA-_=="), static_cast<int32_t>(get.size()));
    EXPECT_EQ(std::string(out), get);
    const std::string post = std::string("POST ") + prefix +
                             "/tessarin/tunnel/v2/http?unique=1766140800123 HTTP/1.1\n" + kCommon +
                             "User-Agent: Tessarin HTTP Tunnel Client\nHost: files.example.test:8443\n" +
                             "Content-Length: 2048\n" + kTail;
    ASSERT_EQ(httptrans_format_post(out, sizeof out, target, unique, 2048), static_cast<int32_t>(post.size()));
    EXPECT_EQ(std::string(out), post);
  }
}

TEST(HttpTunnelTemplates, AHeaderThatDoesNotFitIsRefused) {
  // The common lines alone take 85 bytes, so 64 can never hold a request. The formatter must
  // answer -1 and not return the length of a shortened header.
  char small[64];
  const httptrans_target target{"h", 1, 0};
  EXPECT_EQ(httptrans_format_post(small, sizeof small, target, 1, 1), -1);
  // The cookie is as long as the whole output buffer, so not even the terminator would fit after
  // it. This drives the refusal through a caller's argument instead of a small buffer.
  const std::string cookie(HTTPTRANS_HEADER_SIZE, 'A');
  char out[HTTPTRANS_HEADER_SIZE];
  EXPECT_EQ(httptrans_format_get(out, sizeof out, target, 1, cookie.c_str()), -1);
}

TEST(HttpTunnelSegments, WrittenBigEndianAndScannedOnlyWhenComplete) {
  uint8_t out[32];
  const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
  // Eight header bytes come before the payload: the type, four bytes of sequence with the highest
  // first, then 0, 0, 3 for the length. With three payload bytes the returned total is 8 + 3 = 11.
  ASSERT_EQ(httptrans_put_segment(out, HTTPTRANS_SEGMENT_DATA, 0x01020304u, payload, 3), 11);
  const std::vector<uint8_t> expected = {2, 1, 2, 3, 4, 0, 0, 3, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 11), expected);
  httptrans_segment segment{};
  // Lengths 0 to 7 cut the header itself, and 8 to 10 have a whole header but a short payload.
  // Both must give 0, so a reader can keep collecting bytes and scan again from the same start.
  for (int32_t available = 0; available < 11; ++available)
    EXPECT_EQ(httptrans_scan_segment(out, available, &segment), 0) << available;
  ASSERT_EQ(httptrans_scan_segment(out, 11, &segment), 1);
  EXPECT_EQ(segment.type, 2);
  EXPECT_EQ(segment.sequence, 0x01020304u);
  EXPECT_EQ(segment.length, 3);
  // The payload is not copied out: the pointer leads into the scanned buffer. It holds good only
  // until that buffer is written again, as happens two lines below, which is why the segment is
  // scanned anew.
  EXPECT_EQ(segment.payload, out + 8);
  const uint8_t burst[2] = {0x01, 0x02};
  httptrans_put_segment(out, HTTPTRANS_SEGMENT_BURST, 7, burst, 2);
  ASSERT_EQ(httptrans_scan_segment(out, 10, &segment), 1);
  // The two payload bytes are read with the high one first: 1 * 256 + 2 = 258.
  EXPECT_EQ(httptrans_burst_count(segment), 258);
}

// One row of the parser table. A row that yields no usable length expects content_length -1, and a
// row that does not fail expects error 0.
struct HeaderCase {
  const char* name;
  std::string bytes;
  int32_t result;
  int32_t content_length;
  int32_t error;
  int32_t consumed;  // -1: all (checked only when the header ends)
};

// Puts a CR before each LF, so that the rows can be written with plain "\n". Rows about bare CR,
// bare LF or NUL bytes spell out their bytes and do not pass through here.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(HttpTunnelResponseHeader, TableOfCases) {
  // In the bare LF row the header takes 16 + 18 + 1 = 35 bytes and "abcde" must stay unconsumed.
  // The NUL row gives its size, 17 + 2 + 17 + 4 = 40, because a plain C string would end at the
  // first NUL. Length 8388608 is the last one accepted. An unusable length does not fail on its
  // own line: a later good one, 7 after 99999999999, still wins.
  const std::vector<HeaderCase> cases = {
      {"http/1.1 ok", crlf("HTTP/1.1 200 OK\nContent-length: 12\n\n"), HTTPTRANS_HEADER_DONE, 12, 0, -1},
      {"http/1.0 ok, any case", crlf("http/1.0 200 ok\nCONTENT-LENGTH:   9 \n\n"), HTTPTRANS_HEADER_DONE, 9, 0, -1},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 5\n\nabcde", HTTPTRANS_HEADER_DONE, 5, 0, 35},
      {"bare CR lines", "HTTP/1.1 200 OK\rContent-Length: 5\r\rab", HTTPTRANS_HEADER_DONE, 5, 0, 35},
      {"NULs between lines", std::string("HTTP/1.1 200 OK\r\n\0\0Content-Length: 3\r\n\r\n", 40), HTTPTRANS_HEADER_DONE,
       3, 0, -1},
      {"other headers skipped", crlf("HTTP/1.1 200 OK\nServer: x\nContent-Length: 4\nCache-Control: no-store\n\n"),
       HTTPTRANS_HEADER_DONE, 4, 0, -1},
      {"largest length", crlf("HTTP/1.1 200 OK\nContent-length: 8388608\n\n"), HTTPTRANS_HEADER_DONE, 8388608, 0, -1},
      {"204 refused", crlf("HTTP/1.1 204 No Content\nContent-Length: 1\n\n"), HTTPTRANS_HEADER_FAILED, -1,
       ERR_WSAECONNREFUSED, -1},
      {"407 refused", crlf("HTTP/1.1 407 Proxy Authentication Required\n\n"), HTTPTRANS_HEADER_FAILED, -1,
       ERR_WSAECONNREFUSED, -1},
      {"too large", crlf("HTTP/1.1 200 OK\nContent-length: 8388609\n\n"), HTTPTRANS_HEADER_FAILED, -1,
       ERR_WSAEMSGSIZE, -1},
      {"zero", crlf("HTTP/1.1 200 OK\nContent-length: 0\n\n"), HTTPTRANS_HEADER_FAILED, -1, ERR_WSAEMSGSIZE, -1},
      {"negative", crlf("HTTP/1.1 200 OK\nContent-length: -5\n\n"), HTTPTRANS_HEADER_FAILED, -1, ERR_WSAEMSGSIZE, -1},
      {"not a number", crlf("HTTP/1.1 200 OK\nContent-length: 12x\n\n"), HTTPTRANS_HEADER_FAILED, -1,
       ERR_WSAEMSGSIZE, -1},
      {"bad then good length", crlf("HTTP/1.1 200 OK\nContent-length: 99999999999\nContent-length: 7\n\n"),
       HTTPTRANS_HEADER_DONE, 7, 0, -1},
      {"no length", crlf("HTTP/1.1 200 OK\nServer: x\n\n"), HTTPTRANS_HEADER_FAILED, -1, ERR_WSAECONNABORTED, -1},
      {"incomplete", "HTTP/1.1 200 OK\r\nContent-len", HTTPTRANS_HEADER_MORE, -1, 0, -1},
  };
  for (const auto& c : cases) {
    httptrans_header_parser parser{};
    httptrans_header_reset(&parser);
    int32_t consumed = 0;
    const int32_t result =
        httptrans_header_feed(&parser, c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &consumed);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(parser.content_length, c.content_length) << c.name;
    EXPECT_EQ(parser.error, c.error) << c.name;
    // How far a failed parse got is not fixed by the table, so consumed is compared only for
    // finished and incomplete headers.
    if (c.result != HTTPTRANS_HEADER_FAILED) {
      EXPECT_EQ(consumed, c.consumed < 0 ? static_cast<int32_t>(c.bytes.size()) : c.consumed) << c.name;
    }

    // Any cut of the same bytes gives the same outcome.
    if (c.result != HTTPTRANS_HEADER_MORE) {
      // Cuts fall at 1, 4, 7 and so on, which also splits CR LF pairs, names and numbers. This
      // shows that the parser keeps its whole state between feeds.
      for (size_t cut = 1; cut < c.bytes.size(); cut += 3) {
        httptrans_header_parser split{};
        httptrans_header_reset(&split);
        int32_t first = 0;
        int32_t r = httptrans_header_feed(&split, c.bytes.data(), static_cast<int32_t>(cut), &first);
        int32_t second = 0;
        // The first part may already decide the outcome. In the bare LF row a cut at 37 lies
        // beyond the 35 header bytes, so the second part must not be fed to a finished parser.
        if (r == HTTPTRANS_HEADER_MORE)
          r = httptrans_header_feed(&split, c.bytes.data() + cut, static_cast<int32_t>(c.bytes.size() - cut), &second);
        EXPECT_EQ(r, c.result) << c.name << " cut at " << cut;
        EXPECT_EQ(split.content_length, c.content_length) << c.name << " cut at " << cut;
      }
    }
  }
}

TEST(HttpTunnelResponseHeader, ALineLongerThanTheBufferFailsWithoutOverflow) {
  std::string bytes = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n";
  httptrans_header_parser parser{};
  httptrans_header_reset(&parser);
  int32_t consumed = 0;
  EXPECT_EQ(httptrans_header_feed(&parser, bytes.data(), static_cast<int32_t>(bytes.size()), &consumed),
            HTTPTRANS_HEADER_FAILED);
  EXPECT_EQ(parser.error, ERR_WSAEMSGSIZE);
  // The parser must give up before it has taken all the input, so a peer cannot keep it reading
  // one endless line.
  EXPECT_LT(consumed, static_cast<int32_t>(bytes.size()));
}

TEST(HttpTunnelRhythm, BurstCounts) {
  // Each row holds the count passed in, the count included and the capacity left. The last two add
  // up to 64 as far as 63. From 64 on the capacity stays at 1 and does not reach 0 or go negative:
  // 70 gives 70 and 1.
  const std::vector<std::vector<int32_t>> cases = {{0, 0, 64}, {1, 1, 63}, {63, 63, 1}, {64, 64, 1}, {70, 70, 1},
                                                   {256, 256, 1}};
  for (const auto& c : cases) {
    // Starting both outputs at -1, a value no row expects, shows that the call really writes them.
    int32_t included = -1;
    int32_t capacity = -1;
    httptrans_burst_counts(c[0], &included, &capacity);
    EXPECT_EQ(included, c[1]) << c[0];
    EXPECT_EQ(capacity, c[2]) << c[0];
  }
}

TEST(HttpTunnelRhythm, PollTicksTimeOutAfterEightyAndLowerTheBurstAfterTwo) {
  // The values are the ticks to wait for a response, the ticks before a response counts as slow,
  // the largest burst and the number of slow responses so far.
  httptrans_timing timing{HTTPTRANS_RESPONSE_WAIT_TICKS, HTTPTRANS_SEND_RESPONSE_TICKS, HTTPTRANS_MAX_BURST, 0};
  int32_t flags = 0;
  EXPECT_EQ(httptrans_poll_tick(&timing, 0, &flags), HTTPTRANS_TICK_POLL);
  EXPECT_EQ(httptrans_poll_tick(&timing, 2, &flags), HTTPTRANS_TICK_WAITING);
  EXPECT_EQ(timing.response_wait, 80) << "states 1-3 do not count";
  EXPECT_EQ(httptrans_poll_tick(&timing, 4, &flags), HTTPTRANS_TICK_WAITING);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(httptrans_poll_tick(&timing, 5, &flags), HTTPTRANS_TICK_WAITING);
  // This is the second counted tick, after the one in state 4. It marks the response as slow and
  // lowers the burst to 64 in the same call.
  EXPECT_EQ(flags, HTTPTRANS_TICK_EXCESSIVE | HTTPTRANS_TICK_BURST_REDUCED);
  EXPECT_EQ(timing.max_burst, 64);
  EXPECT_EQ(timing.excessive, 1);
  int ticks = 2;
  int32_t tick = HTTPTRANS_TICK_WAITING;
  while ((tick = httptrans_poll_tick(&timing, 6, &flags)) == HTTPTRANS_TICK_WAITING) {
    // The slow response is flagged once. Later ticks must set flags back to 0, or the caller would
    // handle the same event again on every tick.
    EXPECT_EQ(flags, 0);
    ++ticks;
  }
  EXPECT_EQ(tick, HTTPTRANS_TICK_TIMED_OUT);
  // The count starts at the two ticks already spent in states 4 and 5, and the loop adds 78 more.
  // So 80 ticks wait and the next one times out.
  EXPECT_EQ(ticks, 80);
  // A second slow response counts again but the burst stays at 64.
  timing = {80, 2, 64, 1};
  httptrans_poll_tick(&timing, 4, &flags);
  httptrans_poll_tick(&timing, 4, &flags);
  // Only the second of the two ticks raises the flag. BURST_REDUCED is absent because the burst
  // was already at 64.
  EXPECT_EQ(flags, HTTPTRANS_TICK_EXCESSIVE);
  EXPECT_EQ(timing.excessive, 2);
  EXPECT_EQ(httptrans_poll_tick(&timing, 7, &flags), HTTPTRANS_TICK_STOP);
}

// The arguments are ranked: the first one set decides and later ones are ignored. With 0, 1, 1 the
// answer is a poll although the third is set too, and only when all are 0 is it left to the timer.
TEST(HttpTunnelRhythm, WhatFollowsAResponse) {
  EXPECT_EQ(httptrans_after_response(1, 1, 1), HTTPTRANS_NEXT_DATA);
  EXPECT_EQ(httptrans_after_response(0, 1, 1), HTTPTRANS_NEXT_POLL);
  EXPECT_EQ(httptrans_after_response(0, 0, 1), HTTPTRANS_NEXT_PROBE);
  EXPECT_EQ(httptrans_after_response(0, 0, 0), HTTPTRANS_NEXT_TIMER);
}

}  // namespace
