#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "http/BodyExtractor.h"
#include "http/ChunkedBodyExtractor.h"
#include "http/ClonedBodyExtractor.h"
#include "http/EndOfStreamExtractor.h"
#include "http/LineReader.h"
#include "http/NetworkErrors.h"
#include "tests/support/ErrorOf.h"

namespace {

std::shared_ptr<std::stringstream> memory(const std::string& text) {
  return std::make_shared<std::stringstream>(text);
}

std::string written(rest::body_extractor& extractor) {
  std::ostringstream out;
  extractor.writeTo(out);
  return out.str();
}

// Reads the whole body with reads of `step` bytes.
std::string readInSteps(rest::body_extractor& extractor, std::size_t step) {
  std::string body;
  std::string buffer(step, '\0');
  for (std::size_t n; (n = extractor.read(&buffer[0], step)) > 0;) body.append(buffer, 0, n);
  return body;
}

std::string leftOver(std::istream& in) {
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

}  // namespace

TEST(LineReader, LineEndingsAndEndOfStream) {
  auto in = memory("one\r\ntwo\nthree\rfour\r\rsix");
  std::string line;
  std::vector<std::string> lines;
  while (rest::readLine(*in, line).good()) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "", "six"}));
  EXPECT_TRUE(in->eof());
  EXPECT_FALSE(in->fail());
  EXPECT_EQ(line, "");

  // A stream that is no longer good gets the fail mark and the target is emptied.
  line = "stale";
  rest::readLine(*in, line);
  EXPECT_TRUE(in->fail());
  EXPECT_EQ(line, "");
}

TEST(LineReader, LastLineWithoutEnding) {
  auto in = memory("abc");
  std::string line;
  EXPECT_TRUE(rest::readLine(*in, line).good());
  EXPECT_EQ(line, "abc");
  rest::readLine(*in, line);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(in->eof());
}

// A peer that never ends its line gets an error once the line is longer than the limit, instead of
// filling the memory; a line of exactly the limit is still read.
TEST(LineReader, LineLongerThanTheLimit) {
  std::string line;
  auto longest = memory(std::string(rest::maxLineLength, 'a') + "\r\nnext");
  EXPECT_TRUE(rest::readLine(*longest, line).good());
  EXPECT_EQ(line.size(), rest::maxLineLength);
  EXPECT_EQ(rest::readLine(*longest, line).good() ? line : "", "next");

  auto endless = memory(std::string(rest::maxLineLength + 1, 'a'));
  EXPECT_THROW(
      {
        try {
          rest::readLine(*endless, line);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "response line too long");
          throw;
        }
      },
      std::runtime_error);

  // A chunk size line is a line like any other.
  rest::chunked_body_extractor chunked(memory(std::string(rest::maxLineLength + 1, '0')));
  EXPECT_THROW(written(chunked), std::runtime_error);
}

TEST(BodyExtractor, KnownLengthStopsAtTheBodyEnd) {
  auto in = memory("helloHTTP/1.1 200 OK\r\n");
  rest::body_extractor extractor(in, 5);
  EXPECT_EQ(written(extractor), "hello");
  EXPECT_EQ(leftOver(*in), "HTTP/1.1 200 OK\r\n");

  for (std::int64_t length : {0, -3}) {
    auto other = memory("abc");
    rest::body_extractor none(other, length);
    EXPECT_EQ(written(none), "");
    char buffer[4];
    EXPECT_EQ(none.read(buffer, sizeof buffer), 0u);
  }
}

TEST(BodyExtractor, SmallBufferGetsTheRestOnTheNextRead) {
  const std::string body(10000, 'x');
  auto in = memory(body + "NEXT");
  rest::body_extractor extractor(in, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(readInSteps(extractor, 3), body);
  EXPECT_EQ(leftOver(*in), "NEXT");

  // A partial read followed by writeTo copies the remainder only.
  auto again = memory("abcdefNEXT");
  rest::body_extractor mixed(again, 6);
  char buffer[4];
  ASSERT_EQ(mixed.read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(written(mixed), "ef");
  EXPECT_EQ(leftOver(*again), "NEXT");
}

// A body that its stream ends too early is a failure, never a shorter body: what arrived is handed
// over, then the reader throws.
TEST(BodyExtractor, ShortStreamIsAFailure) {
  const std::string cut = "Network error: response body cut short: 3 of 100 bytes received, the input ended";
  auto in = memory("abc");
  rest::body_extractor reader(in, 100);
  char buffer[200];
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(errorOf<rest::net::network_error>([&] { reader.read(buffer, sizeof buffer); }), cut);

  auto again = memory("abc");
  rest::body_extractor copier(again, 100);
  std::ostringstream out;
  EXPECT_EQ(errorOf<rest::net::network_error>([&] { copier.writeTo(out); }), cut);
  EXPECT_EQ(out.str(), "abc");
}

// The size-0 chunk, its trailer lines and the final empty line are all read: the stream is left at
// the start of whatever follows the body.
TEST(ChunkedBodyExtractor, ReadsTheTrailerUpToTheFinalEmptyLine) {
  for (const char* trailer : {"\r\n", "Expires: never\r\nX-Check: 1\r\n\r\n", "\n"}) {
    auto in = memory(std::string("5\r\nhello\r\n0\r\n") + trailer + "NEXT");
    rest::chunked_body_extractor extractor(in);
    EXPECT_EQ(written(extractor), "hello") << trailer;
    EXPECT_EQ(leftOver(*in), "NEXT") << trailer;

    auto again = memory(std::string("5\r\nhello\r\n0\r\n") + trailer + "NEXT");
    rest::chunked_body_extractor reader(again);
    EXPECT_EQ(readInSteps(reader, 64), "hello") << trailer;
    EXPECT_EQ(leftOver(*again), "NEXT") << trailer;
  }
  // A stream that ends in the trailer has delivered the whole body.
  auto ended = memory("5\r\nhello\r\n0\r\nX-Check: 1\r\n");
  rest::chunked_body_extractor extractor(ended);
  EXPECT_EQ(written(extractor), "hello");
}

// A chunked body without its last chunk is cut short, wherever the stream ends.
TEST(ChunkedBodyExtractor, MissingLastChunkIsAFailure) {
  const std::string cut = "Network error: chunked response body cut short before its last chunk: the input ended";
  for (const char* wire : {"", "3\r\nabc\r\n", "3\r\nabc", "5\r\nab", "3\r\nabc\r\n2\r\n"}) {
    auto in = memory(wire);
    rest::chunked_body_extractor copier(in);
    std::ostringstream out;
    EXPECT_EQ(errorOf<rest::net::network_error>([&] { copier.writeTo(out); }), cut) << wire;

    auto again = memory(wire);
    rest::chunked_body_extractor reader(again);
    EXPECT_EQ(errorOf<rest::net::network_error>([&] { readInSteps(reader, 64); }), cut) << wire;
  }
}

TEST(ChunkedBodyExtractor, SizeWithExtension) {
  const std::string data(26, 'z');
  auto in = memory("1a;x=y\r\n" + data + "\r\n0\r\n\r\n");
  rest::chunked_body_extractor extractor(in);
  EXPECT_EQ(written(extractor), data);
}

TEST(ChunkedBodyExtractor, ReadPlacesChunksInOrder) {
  auto in = memory("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  rest::chunked_body_extractor extractor(in);
  char buffer[16];
  ASSERT_EQ(extractor.read(buffer, sizeof buffer), 7u);
  EXPECT_EQ(std::string(buffer, 7), "abcdefg");
  EXPECT_EQ(extractor.read(buffer, sizeof buffer), 0u);
}

TEST(ChunkedBodyExtractor, SmallBufferNeverTakesChunkDataForASizeLine) {
  // Chunk data that looks like size lines must come back as data.
  const std::string first = "ff\r\n0\r\n";
  const std::string second(5000, 'q');
  std::ostringstream wire;
  wire << std::hex << first.size() << "\r\n" << first << "\r\n" << second.size() << "\r\n" << second << "\r\n0\r\n\r\n";
  for (std::size_t step : {1u, 2u, 5u, 4096u}) {
    auto in = memory(wire.str());
    rest::chunked_body_extractor extractor(in);
    EXPECT_EQ(readInSteps(extractor, step), first + second) << "step " << step;
  }
  auto in = memory(wire.str());
  rest::chunked_body_extractor mixed(in);
  char buffer[3];
  ASSERT_EQ(mixed.read(buffer, 3), 3u);
  EXPECT_EQ(written(mixed), (first + second).substr(3));
}

TEST(ChunkedBodyExtractor, MalformedSizes) {
  struct Case {
    std::string wire;
    std::string error;
  };
  for (const Case& c : {Case{"zz\r\nabc\r\n", "invalid stoi argument"}, Case{"3\r\nabc\r\n;x\r\n", "invalid stoi argument"},
                        Case{"100000000\r\n", "stoi argument out of range"}}) {
    auto in = memory(c.wire);
    rest::chunked_body_extractor extractor(in);
    try {
      written(extractor);
      ADD_FAILURE() << "no error for " << c.wire;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // After a failed size line the extractor stays finished.
    char buffer[8];
    EXPECT_EQ(extractor.read(buffer, sizeof buffer), 0u);
  }
}

TEST(ClonedBodyExtractor, ReadsAgainAndAgain) {
  auto in = memory("payload");
  rest::cloned_body_extractor extractor(in);
  EXPECT_EQ(written(extractor), "payload");
  EXPECT_EQ(written(extractor), "payload");
  char buffer[32];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(extractor.read(buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7), "payload");
    EXPECT_EQ(extractor.read(buffer, sizeof buffer), 0u);  // the end of the body, then it starts over
  }
  // Small reads continue where they stopped; writeTo always gives the whole body.
  EXPECT_EQ(readInSteps(extractor, 3), "payload");
  EXPECT_EQ(readInSteps(extractor, 3), "payload");
  ASSERT_EQ(extractor.read(buffer, 4), 4u);
  EXPECT_EQ(written(extractor), "payload");
  EXPECT_EQ(readInSteps(extractor, 32), "payload");
}

TEST(EndOfStreamExtractor, ReadsUntilTheStreamEnds) {
  const std::string body(9000, 'e');
  auto in = memory(body);
  rest::end_of_stream_extractor extractor(in);
  EXPECT_EQ(written(extractor), body);

  auto other = memory(body);
  rest::end_of_stream_extractor reader(other);
  EXPECT_EQ(readInSteps(reader, 1000), body);

  auto empty = memory("");
  rest::end_of_stream_extractor none(empty);
  EXPECT_EQ(written(none), "");
}

// A size limit refuses a longer body on every read path: a declared length or chunk size beyond it
// before that part is read, a body of unknown length once what arrived passes it. A body of exactly
// the limit is read whole.
TEST(BodyExtractor, LimitRefusesLongerBodiesOnEveryReadPath) {
  using Make = std::function<std::unique_ptr<rest::body_extractor>(std::shared_ptr<std::stringstream>)>;
  const Make chunked = [](auto in) { return std::make_unique<rest::chunked_body_extractor>(in); };
  const Make toTheEnd = [](auto in) { return std::make_unique<rest::end_of_stream_extractor>(in); };
  struct Kind {
    const char* name;
    Make fits, over;
    std::string atLimit, overLimit;
    // What of the longer stream is still unread when the refusal comes; "" for a body without a
    // declared size, which is refused after its read.
    std::string unread;
  };
  const Kind kinds[] = {
      {"length", [](auto in) { return std::make_unique<rest::body_extractor>(in, 10); },
       [](auto in) { return std::make_unique<rest::body_extractor>(in, 11); }, "0123456789", "0123456789a",
       "0123456789a"},
      {"chunked", chunked, chunked, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n", "world!\r\n0\r\n\r\n"},
      {"to the end", toTheEnd, toTheEnd, "0123456789", "0123456789a", ""},
  };
  const std::pair<const char*, std::function<std::string(rest::body_extractor&)>> paths[] = {
      {"appendTo", [](rest::body_extractor& e) { std::string out; e.appendTo(out); return out; }},
      {"writeTo", [](rest::body_extractor& e) { return written(e); }},
      {"read", [](rest::body_extractor& e) { return readInSteps(e, 3); }},
  };
  for (const Kind& kind : kinds) {
    for (const auto& [pathName, readBody] : paths) {
      SCOPED_TRACE(std::string(kind.name) + " via " + pathName);
      auto fits = kind.fits(memory(kind.atLimit));
      fits->setLimit(10);
      EXPECT_EQ(readBody(*fits).size(), 10u);

      auto in = memory(kind.overLimit);
      auto longer = kind.over(in);
      longer->setLimit(10);
      EXPECT_EQ(errorOf<rest::body_too_large>([&] { readBody(*longer); }),
                "response body longer than the limit of 10 bytes");
      if (!kind.unread.empty()) {
        EXPECT_EQ(leftOver(*in), kind.unread);
      }
    }
  }
}
