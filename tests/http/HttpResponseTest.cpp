/*
 * Feeds hand-written response bytes through in-memory streams to the header parser and the
 * response classes. Constructing a response reads the head from the stream; body(), read() or
 * clone() then take the body from the same stream. Many tests therefore read the body first and
 * look at the rest of the stream last, which shows that the bytes of a following response were
 * left alone. Malformed, oversized and cut-off input is checked through the exceptions it raises.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "http/HttpHeadResponse.h"
#include "http/HttpHeaders.h"
#include "http/HttpResponse.h"
#include "http/LineReader.h"
#include "http/NetworkErrors.h"

namespace {

// Shared, because a response takes a shared stream; a test that keeps its own pointer can look at
// what the response left unread.
std::shared_ptr<std::stringstream> wire(const std::string& text) { return std::make_shared<std::stringstream>(text); }

// Reads up to a NUL byte, which the texts checked this way do not contain, so it returns the whole
// rest. It empties the stream and has to be the last step. A stream already at its end gives an
// empty string.
std::string leftOver(std::istream& in) {
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// Only the constructor runs here, so the message comes from reading the head and not from the
// body. Returning a text on success too lets one comparison cover both outcomes.
template <typename Response = rest::http_response>
std::string errorOf(const std::string& text) {
  try {
    Response response(wire(text));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(HttpHeaders, NamesAreLowerCasedAndFoundInAnyCase) {
  // The second Set-Cookie replaces the first, names and values are trimmed, and a line is split at
  // its first colon, so "value: with colon" stays whole. The line without a colon is dropped, and
  // the blank line ends the block.
  auto in = wire(
      "Content-Length: 5\r\n"
      "Set-Cookie: a=1\r\n"
      "SET-COOKIE:   b=2  \r\n"
      "  X-Spaced  :\tvalue: with colon\r\n"
      "no colon here\r\n"
      "Empty:\r\n"
      "\r\n"
      "After: blank\r\n");
  rest::http_headers headers;
  headers.parse(*in);
  EXPECT_EQ(headers.get("content-length"), "5");
  EXPECT_EQ(headers.get("CONTENT-LENGTH"), "5");
  EXPECT_EQ(headers.get("set-cookie"), "b=2");
  EXPECT_EQ(headers.get("x-spaced"), "value: with colon");
  // get() returns an empty string for an empty header and for a missing one; contains() is what
  // tells them apart.
  EXPECT_TRUE(headers.contains("empty"));
  EXPECT_EQ(headers.get("empty"), "");
  EXPECT_FALSE(headers.contains("after"));
  EXPECT_EQ(headers.get("missing"), "");
  EXPECT_EQ(leftOver(*in), "After: blank\r\n");

  std::vector<std::string> names;
  headers.forEach([&](const std::string& name, const std::string&) { names.push_back(name); });
  // Four names from six lines before the blank one: the repeated cookie is a single entry and the
  // line without a colon gave none. The order is alphabetical, not that of arrival.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "empty", "set-cookie", "x-spaced"}));
}

TEST(HttpHeaders, WritesLowerCaseNamesInOrder) {
  rest::http_headers headers;
  headers.set("Host", "example.test");
  headers.set("Content-Type", "text/plain");
  // entry() gives access to the stored value itself, under the lower-cased name, so the append
  // through "ACCEPT" extends the value set through "accept".
  headers.entry("accept") = "*/*";
  headers.entry("ACCEPT") += ";q=1";
  EXPECT_FALSE(headers.expectsContinue());
  headers.setExpectContinue(false);
  EXPECT_FALSE(headers.contains("expect"));
  std::ostringstream out;
  headers.writeTo(out);
  // The final empty line belongs to writeTo: it ends the header block, so a body can follow
  // directly.
  EXPECT_EQ(out.str(), "accept: */*;q=1\r\ncontent-type: text/plain\r\nhost: example.test\r\n\r\n");

  headers.setExpectContinue(true);
  EXPECT_TRUE(headers.expectsContinue());
  EXPECT_EQ(headers.get("Expect"), "100-Continue");
}

// A value with a line break would smuggle further headers into the request: nothing is written.
TEST(HttpHeaders, LineBreaksAreNeverWritten) {
  for (const char* value : {"t\r\nX-Injected: 1", "t\nX-Injected: 1", "t\rX"}) {
    rest::http_headers headers;
    // This valid header sorts before "authorization". The empty output below therefore shows that
    // the whole set is checked before the first line is written.
    headers.set("accept", "*/*");
    headers.set("Authorization", value);
    std::ostringstream out;
    EXPECT_THROW(headers.writeTo(out), std::invalid_argument);
    EXPECT_EQ(out.str(), "");
  }
  // Names are checked like values.
  rest::http_headers badName;
  badName.set("x\r\ny", "v");
  std::ostringstream out;
  EXPECT_THROW(badName.writeTo(out), std::invalid_argument);
  EXPECT_EQ(out.str(), "");
}

TEST(HttpResponse, StatusLineHeadersAndBodyOfKnownLength) {
  auto in = wire("HTTP/1.1 200 OK  \r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhelloHTTP/1.1 404 Not Found\r\n");
  rest::http_response response(in);
  // The two spaces after "OK" on the wire are trimmed from the phrase.
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_EQ(response.reasonPhrase(), "OK");
  EXPECT_EQ(response.statusLine().httpVersion, "HTTP/1.1");
  EXPECT_EQ(response.headers()->get("CONTENT-LENGTH"), "5");
  EXPECT_FALSE(response.closesConnection());
  EXPECT_FALSE(response.connectionNotKeepAlive());
  // The space after the phrase is added by toString, as the interim answer further down shows,
  // which has none on the wire. The status line ends in a bare newline here while headers end in
  // CRLF, so this text is not the wire form.
  EXPECT_EQ(response.toString(), "HTTP/1.1 200 OK \nconnection: keep-alive\r\ncontent-length: 5\r\n\r\n");
  EXPECT_EQ(response.body(), "hello");
  // Content-Length 5 ends the body after "hello", so the next status line is still there for the
  // next response.
  EXPECT_EQ(leftOver(*in), "HTTP/1.1 404 Not Found\r\n");
}

// Only a keep-alive answer whose body end is known leaves the connection for another request; a clone
// keeps the mark.
TEST(HttpResponse, WhetherTheConnectionEndsAfterTheResponse) {
  // A missing Connection header counts as closing, even for HTTP/1.1. The third case asks for
  // keep-alive but has neither a length nor chunks, so only the end of the connection can end its
  // body.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno", true},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 2\r\n\r\nno", true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nuntil the end", true},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nConnection: KEEP-ALIVE\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
  };
  for (const auto& [text, closes] : cases) {
    rest::http_response response(wire(text));
    EXPECT_EQ(response.closesConnection(), closes) << text;
    EXPECT_EQ(response.clone()->closesConnection(), closes) << text;
  }
}

TEST(HttpResponse, SmallReadsGetTheWholeBody) {
  auto in = wire("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello worldNEXT");
  rest::http_response response(in);
  std::string body;
  char buffer[4];
  // Eleven bytes need at least three reads of four. The 0 that ends the loop comes from the length
  // being used up, not from the end of the stream, since "NEXT" is still waiting.
  for (std::size_t n; (n = response.read(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(leftOver(*in), "NEXT");
}

TEST(HttpResponse, WithoutReasonPhrase) {
  // The line end follows the code directly; the next line must be read as a header and not as the
  // phrase.
  rest::http_response response(wire("HTTP/1.1 200\r\nX-A: 1\r\ncontent-length: 0\r\n\r\n"));
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_EQ(response.reasonPhrase(), "");
  EXPECT_EQ(response.headers()->get("x-a"), "1");
  EXPECT_EQ(response.body(), "");
}

// Each case sends head and bytes as one stream. The order of choice shows in the table: 204 and
// 304 have no body whatever the length says, then chunked, then Content-Length, and otherwise
// everything up to the end of the stream. A length is read from its leading digits, so " 3 bytes"
// is 3, while text or an overflowing number counts as 0.
TEST(HttpResponse, ChoiceOfBody) {
  struct Case {
    std::string head;
    std::string bytes;
    std::string body;
    // What must remain for the next response; empty where the body runs to the end of the stream.
    std::string left;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\nNEXT", "abc", "NEXT"},
      // Chunked wins over a content length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n", "abc", ""},
      // Only "chunked" exactly is chunked: the body runs to the end of the stream.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", "3\r\nabc\r\n0\r\n", "3\r\nabc\r\n0\r\n", ""},
      {"HTTP/1.0 200 OK\r\n\r\n", "until the end", "until the end", ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", "NEXT", "", "NEXT"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n", "NEXT", "", "NEXT"},
      // A content length that is not a number gives an empty body.
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", "NEXT", "", "NEXT"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "NEXT", "", "NEXT"},
      {"HTTP/1.1 200 OK\r\nContent-Length:  3 bytes\r\n\r\n", "abcNEXT", "abc", "NEXT"},
  };
  for (const Case& c : cases) {
    auto in = wire(c.head + c.bytes);
    rest::http_response response(in);
    EXPECT_EQ(response.body(), c.body) << c.head;
    // Valid only after body() has run, because until then the body is still in the stream.
    EXPECT_EQ(leftOver(*in), c.left) << c.head;
  }
}

TEST(HttpResponse, HeadResponseHasNoBody) {
  // The length describes the body a GET would have returned. Reading 1234 bytes here would swallow
  // the next response, so the header is kept but no body is read.
  auto in = wire("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\nHTTP/1.1 200 OK\r\n");
  rest::http_head_response response(in);
  EXPECT_EQ(response.headers()->get("content-length"), "1234");
  EXPECT_FALSE(response.hasBody());
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(leftOver(*in), "HTTP/1.1 200 OK\r\n");
}

TEST(HttpResponse, StatusCodeThatIsNotANumber) {
  struct Case {
    std::string code;
    int status;
    std::string reason;
  };
  // Digits are taken up to the first other character, so "20x0" is 20, and a leading plus sign is
  // accepted. With no digits or an overflow the status becomes 503 and the phrase is replaced by
  // the conversion error; the headers are parsed all the same.
  for (const Case& c : {Case{"20x0", 20, "Odd"}, Case{"abc", 503, "invalid stoi argument"},
                        Case{"99999999999", 503, "stoi argument out of range"}, Case{"+201", 201, "Odd"}}) {
    rest::http_response response(wire("HTTP/1.1 " + c.code + " Odd\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(response.statusCode(), c.status) << c.code;
    EXPECT_EQ(response.reasonPhrase(), c.reason) << c.code;
    EXPECT_EQ(response.headers()->get("content-length"), "2") << c.code;
  }
}

TEST(HttpResponse, ContinueThenFinalAnswer) {
  auto in = wire("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  // A 100 answer is returned as a response of its own. Its constructor takes the status line and
  // the blank line and stops there, so a second response can be built on the same stream.
  rest::http_response interim(in);
  EXPECT_EQ(interim.statusCode(), 100);
  EXPECT_FALSE(interim.hasBody());
  EXPECT_EQ(interim.toString(), "HTTP/1.1 100 Continue ");
  // Present even though the interim answer carries no headers, so callers can use it without a
  // null check.
  EXPECT_TRUE(interim.headers() != nullptr);
  rest::http_response final(in);
  EXPECT_EQ(final.statusCode(), 201);
  EXPECT_EQ(final.body(), "ok");
  EXPECT_FALSE(final.consumeContinue());

  EXPECT_EQ(errorOf("HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n"),
            "unexpected response from server.  Expected a blank line after 100 continue.");
}

TEST(HttpResponse, OtherInterimAnswersArePassedOver) {
  auto in = wire(
      "HTTP/1.1 102 Processing\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndoneNEXT");
  // Unlike 100, these answers are skipped within one constructor call. The Link header of the 103
  // answer is thrown away and not merged into the final headers.
  rest::http_response response(in);
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_EQ(response.reasonPhrase(), "OK");
  EXPECT_FALSE(response.headers()->contains("link"));
  EXPECT_EQ(response.body(), "done");
  EXPECT_EQ(leftOver(*in), "NEXT");

  // An interim answer that is all the server sent is no answer.
  EXPECT_EQ(errorOf("HTTP/1.1 103 Early Hints\r\n\r\n"), "Network error: Unexpected end of file while reading response");
}

TEST(HttpResponse, MalformedHeads) {
  EXPECT_EQ(errorOf(""), "Network error: Unexpected end of file while reading response");
  EXPECT_THROW(rest::http_response(nullptr), rest::net::network_error);
  auto ended = wire("HTTP/1.1 200 OK\r\n\r\n");
  // The bytes of a good response are in the buffer; the stream's state alone makes the constructor
  // throw.
  ended->setstate(std::ios::eofbit);  // a connection stream that is not connected
  EXPECT_THROW(rest::http_response{ended}, rest::net::network_error);

  // There is input in these cases, so the error is about its form and not about the network. The
  // second text stops right after its status code, with no line end, and is refused too.
  for (const char* text : {"HTTP/1.1", "\r\n\r\nHTTP/1.1 200", "   ", "HTTP/1.1 \r\n"})
    EXPECT_EQ(errorOf(text), "unexpected response from server") << text;
  // Blank lines before the status line are skipped.
  rest::http_response response(wire("\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_EQ(response.statusCode(), 204);
}

// A hostile peer cannot make the head reader hold more than a bounded amount: an endless status word,
// an endless header line and endless header lines each end in an error.
TEST(HttpResponse, HeadsBeyondTheLimitsAreRefused) {
  // One character over the limit, tried as the version, as the status code and as a header line,
  // since each of these is read with the same bound.
  const std::string endlessWord(rest::maxLineLength + 1, 'H');
  EXPECT_EQ(errorOf(endlessWord), "response line too long");
  EXPECT_EQ(errorOf("HTTP/1.1 " + endlessWord), "response line too long");
  EXPECT_EQ(errorOf("HTTP/1.1 200 OK\r\nX: " + endlessWord), "response line too long");
  // Each line is short, so only the sum can break a limit. The margin of 100 is more than the 17
  // bytes of the status line, so the headers alone are over the block size.
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; manyLines.size() <= rest::http_headers::maxBlockSize + 100; ++i)
    manyLines += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  EXPECT_EQ(errorOf(manyLines + "\r\n"), "response header block too long");

  // Large heads within the limits are read as before.
  rest::http_response large(wire("HTTP/1.1 200 OK\r\nX: " + std::string(60000, 'v') + "\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(large.headers()->get("x").size(), 60000u);
}

TEST(HttpResponse, CloneReadsTheBodyAgainAndAgain) {
  auto in = wire("HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbusy\r\n3\r\n!!!\r\n0\r\n\r\n");
  rest::http_response response(in);
  // Cloning reads both chunks, 4 + 3 bytes, into memory. That uses up the stream, which is why the
  // original has an empty body afterwards.
  auto copy = response.clone();
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(copy->statusCode(), 503);
  EXPECT_EQ(copy->reasonPhrase(), "Busy");
  // Compares pointers: the copy shares the header object with the original.
  EXPECT_EQ(copy->headers(), response.headers());
  EXPECT_EQ(copy->body(), "busy!!!");
  EXPECT_EQ(copy->body(), "busy!!!");
  char buffer[32];
  // body() leaves the copy at its beginning, so this read gets all 7 bytes. The clone taken after
  // it still has the whole body.
  ASSERT_EQ(copy->read(buffer, sizeof buffer), 7u);
  EXPECT_EQ(std::string(buffer, 7), "busy!!!");
  EXPECT_EQ(copy->clone()->body(), "busy!!!");
}

// Bodies larger than one read piece, in each framing: body() and clone() read them straight into memory;
// the clone gives the same bytes through body(), read() and writeTo, again and again.
TEST(HttpResponse, LargeBodiesInEveryFraming) {
  std::string body(5 * (1 << 19) + 7, '\0');
  // The pattern repeats every 251 bytes, which does not line up with pieces of a power of two, so
  // a lost, repeated or swapped piece changes the result. Zero bytes occur in it as well.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  const std::size_t cut = (3 << 19) + 1;
  // Chunk sizes are written in hexadecimal: the first one, 3 * 2^19 + 1 = 1572865, becomes 180001.
  auto hex = [](std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(cut) + "\r\n" +
                              body.substr(0, cut) + "\r\n" + hex(body.size() - cut) + "\r\n" + body.substr(cut) +
                              "\r\n0\r\n\r\n";
  for (const std::string& text : {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                  chunked, "HTTP/1.1 200 OK\r\n\r\n" + body}) {
    // Skips the 17 characters of the status line, so a failure message shows the start of the
    // first header, or of the body where there is none.
    const std::string kind = text.substr(17, 20);
    EXPECT_EQ(rest::http_response(wire(text)).body(), body) << kind;

    rest::http_response response(wire(text));
    auto copy = response.clone();
    EXPECT_EQ(copy->body(), body) << kind;
    std::string pieces;
    char buffer[70000];
    for (std::size_t n; (n = copy->read(buffer, sizeof buffer)) > 0;) pieces.append(buffer, n);
    EXPECT_EQ(pieces, body) << kind;
    ASSERT_EQ(copy->read(buffer, 10), 10u);  // a read started, then the whole body again
    std::ostringstream written;
    copy->writeTo(written);
    EXPECT_EQ(written.str(), body) << kind;
    EXPECT_EQ(copy->body(), body) << kind;
  }

  // A length beyond what arrives: what arrived is taken, then the cut is an error.
  const std::string cutShort = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 5) + "\r\n\r\n" + body;
  // The declared length is 5 more than the bytes present; both calls throw instead of handing back
  // a short body.
  EXPECT_THROW(rest::http_response(wire(cutShort)).body(), rest::net::network_error);
  EXPECT_THROW(rest::http_response(wire(cutShort)).clone(), rest::net::network_error);
}

TEST(HttpResponse, ResponsesWithoutParsing) {
  // A default-constructed response stands for a cancelled request: status -1 and an empty header
  // set that can still be queried. It counts as closing the connection.
  rest::http_response cancelled;
  EXPECT_EQ(cancelled.statusCode(), -1);
  EXPECT_EQ(cancelled.reasonPhrase(), "Request Cancelled");
  EXPECT_TRUE(cancelled.closesConnection());
  EXPECT_EQ(cancelled.body(), "");
  EXPECT_EQ(cancelled.headers()->get("connection"), "");
  EXPECT_TRUE(cancelled.connectionNotKeepAlive());
  EXPECT_EQ(cancelled.clone()->body(), "");

  auto in = wire("HTTP/1.1 200 OK\r\n\r\n");
  // With an error text given, the constructor reads nothing: the stream is found untouched at the
  // end of the test.
  rest::http_head_response failed(in, "Network error: reset");
  EXPECT_EQ(failed.statusCode(), -1);
  EXPECT_EQ(failed.reasonPhrase(), "Network error: reset");
  // Version and status are printed as empty, which leaves the two leading spaces.
  EXPECT_EQ(failed.toString(), "  Network error: reset ");
  char buffer[4];
  EXPECT_EQ(failed.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(leftOver(*in), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(HttpResponse, SetStreamMovesTheBodyReader) {
  auto first = wire("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  rest::http_response response(first);
  // The body length was fixed by the head read from the first stream; only the source of the bytes
  // changes, and 3 of them are taken from the new one.
  response.setStream(wire("abc"));
  EXPECT_EQ(response.body(), "abc");
}
