// Data elements on the wire: the exact bytes of built elements, and the reader that puts received
// elements back together from reads of any size, refuses lengths above 65532, and stops reading when
// every input buffer is held (back-pressure) without losing or reordering anything.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/session/data_element.h"
#include "engine/session/data_element_reader.h"
#include "engine/session/data_element_wire.h"
#include "tests/engine/support/EngineThreads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The log callback is registered with a null context, so record_log reaches the running test's
// lines through this pointer. SetUp points it at the fixture's vector and TearDown clears it;
// while it is null, lines are dropped.
std::vector<std::string>* g_log = nullptr;

int record_log(void*, const char* format, ...) {
  if (g_log == nullptr) return 0;
  // vsnprintf cuts a line at 511 characters and still terminates it, so an expected log text has
  // to fit within that.
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  g_log->push_back(text);
  return 0;
}

// data_element_set_text takes a va_list; this wrapper lets the tests pass plain arguments. It
// returns the payload length that the element now has.
int32_t set_text(data_element* element, int32_t type, const char* prefix, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int32_t length = data_element_set_text(element, type, prefix, format, arguments);
  va_end(arguments);
  return length;
}

// The length field counts the payload alone, so the header size is added: a length of 5 gives 9
// bytes.
Bytes wire_of(const data_element* element) {
  return Bytes(element->wire, element->wire + DATA_ELEMENT_HEADER_SIZE + element->length);
}

// Builds the expected bytes without the engine's own code, so both sides cannot share a mistake.
// The length goes high byte first: 3000 is 0x0BB8 and becomes 0B B8. A payload must stay within
// 65535 bytes, as higher bits are dropped.
Bytes element_bytes(int32_t type, int32_t stream, const Bytes& payload) {
  Bytes out{static_cast<uint8_t>(type), static_cast<uint8_t>(stream), static_cast<uint8_t>(payload.size() >> 8),
            static_cast<uint8_t>(payload.size() & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The terminating NUL travels on the wire and counts in the length: "1234" makes 5 bytes.
Bytes text_payload(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// A byte source handing out at most `chunk` bytes per read; then would-block, or an error or end of
// file when asked.
struct Source {
  Bytes bytes;
  size_t offset = 0;
  int32_t chunk = 1 << 20;
  int32_t reads = 0;
  int32_t end_error = ERR_WSAEWOULDBLOCK;  // what a read past the end gives; 0 is end of file

  static int32_t read(void* user, void* buffer, int32_t size, int32_t* error) {
    auto* self = static_cast<Source*>(user);
    ++self->reads;
    // The offset stays at the end, so each further read gives the same end result again.
    if (self->offset == self->bytes.size()) {
      if (self->end_error == 0) return 0;
      *error = self->end_error;
      return -1;
    }
    // The smallest of three limits wins: what the reader asks for, the chunk size and what is
    // left. A request for 4 bytes with a chunk of 3 gets 3, then 1.
    size_t count = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(self->chunk),
                                     self->bytes.size() - self->offset});
    memcpy(buffer, self->bytes.data() + self->offset, count);
    self->offset += count;
    return static_cast<int32_t>(count);
  }
};

class DataElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log pointer is set before the pool is created, so lines written during creation are
    // recorded too. The pool and the reader get the address of callbacks_, which as a fixture
    // member outlives them.
    g_log = &log_;
    callbacks_.log = {record_log, nullptr};
    pool_ = elembuf_pool_create(32, 32, &callbacks_);
    ASSERT_NE(pool_, nullptr);
    element_reader_init(&reader_, pool_, &callbacks_);
  }
  void TearDown() override {
    // The reader and the received elements both work on the pool, so they are finished before it
    // is freed. The log pointer goes last, while callbacks may still write lines.
    element_reader_reset(&reader_);
    for (data_element* element : received_) elembuf_release(pool_, element);
    elembuf_pool_free(pool_);
    g_log = nullptr;
  }

  // Steps the reader until the source has nothing more for now; returns the last result.
  int32_t drain(Source& source) {
    for (;;) {
      data_element* complete = nullptr;
      int32_t error = 0;
      const int32_t result = element_reader_step(&reader_, Source::read, &source, &complete, &error);
      last_error_ = error;
      if (result == ELEMENT_READ_COMPLETE) {
        // The test now holds this buffer. Whoever takes an element out of received_ must release
        // it; TearDown releases what is left.
        received_.push_back(complete);
        continue;
      }
      if (result == ELEMENT_READ_PARTIAL) continue;
      return result;
    }
  }

  // rfind with position 0 matches only at the start of a line, so a caller may leave out the
  // variable end of a message.
  size_t count_log(const std::string& start) const {
    size_t n = 0;
    for (const std::string& line : log_)
      if (line.rfind(start, 0) == 0) ++n;
    return n;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  engine_test::Registered registered_;
  std::vector<std::string> log_;
  tecl_callbacks callbacks_{};
  elembuf_pool* pool_ = nullptr;
  element_reader reader_{};
  std::vector<data_element*> received_;
  int32_t last_error_ = 0;
};

TEST_F(DataElementTest, BuiltElementsHaveTheExactWireBytes) {
  data_element* element = elembuf_alloc(pool_, ELEMBUF_OUTPUT, 1);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(set_text(element, ELEMENT_DATA_TERMINATOR, nullptr, "%lld", 1234LL), 5);
  data_element_finish_output(element, 1, 7);
  // Type 3, stream 1, length 0x0005, then "1234" and its NUL. All 9 bytes still have to be sent,
  // so remaining is 4 + 5.
  EXPECT_EQ(wire_of(element), (Bytes{0x03, 0x01, 0x00, 0x05, 0x31, 0x32, 0x33, 0x34, 0x00}));
  EXPECT_EQ(element->remaining, 9);
  EXPECT_EQ(element->position, element->wire);
  EXPECT_EQ(element->sequence, 7);

  // Reuses the element with only the type byte and the length changed; data_element_finish_output
  // must rewrite the stream byte from 1 to 0 and the length bytes from 5 to 0.
  element->wire[0] = ELEMENT_ACTIVATE_MANIFEST;
  element->length = 0;
  data_element_finish_output(element, 0, 8);
  EXPECT_EQ(wire_of(element), (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(element->remaining, 4);
  elembuf_release(pool_, element);
}

// "abcde" counts 5 + 1 = 6 with or without its newline, and "3 " before "disk full" gives 2 + 9 +
// 1 = 12. A text that ends up empty has length 0, without even a NUL.
TEST_F(DataElementTest, TextPayloadsCountTheirNulAndDropOneTrailingNewline) {
  struct Case {
    const char* prefix;
    const char* text;
    int32_t length;
    const char* payload;
  } cases[] = {
      {nullptr, "abcde", 6, "abcde"}, {nullptr, "abcde\n", 6, "abcde"}, {nullptr, "", 0, ""},
      {nullptr, "\n", 0, ""},          {nullptr, "0", 2, "0"},           {"3 ", "disk full", 12, "3 disk full"},
  };
  data_element* element = elembuf_alloc(pool_, ELEMBUF_OUTPUT, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(set_text(element, ELEMENT_ABORT, c.prefix, "%s", c.text), c.length);
    if (c.length > 0) {
      EXPECT_STREQ(reinterpret_cast<char*>(element->wire + 4), c.payload);
    }
  }
  // A text longer than a send payload is cut and stays terminated inside the payload area.
  const std::string huge(70000, 'x');
  // The returned length includes the NUL, so DATA_ELEMENT_SEND_MAX - 1 characters survive and the
  // last payload byte is 0.
  EXPECT_EQ(set_text(element, ELEMENT_PURGE, nullptr, "%s", huge.c_str()), DATA_ELEMENT_SEND_MAX);
  EXPECT_EQ(element->wire[4 + DATA_ELEMENT_SEND_MAX - 1], 0);
  elembuf_release(pool_, element);
}

TEST_F(DataElementTest, ElementsSplitIntoReadsOfAnySizeAreReassembled) {
  Bytes stream;
  const std::vector<Bytes> elements = {
      element_bytes(ELEMENT_ACTIVATE_MANIFEST, 0, {}),
      element_bytes(ELEMENT_DATA_TERMINATOR, 1, text_payload("1234")),
      element_bytes(ELEMENT_DATA, 1, Bytes(3000, 0xA5)),
      element_bytes(ELEMENT_MANIFEST_TERMINATOR, 0, {}),
      element_bytes(ELEMENT_FILE_COMPLETE, 1, text_payload("99 2")),
  };
  for (const Bytes& e : elements) stream.insert(stream.end(), e.begin(), e.end());
  // Chunks of 1 and 3 split the 4-byte header, 4 matches it exactly, 1000 splits the 3000-byte
  // payload, and the last is larger than the whole stream of 3030 bytes.
  for (int32_t chunk : {1, 3, 4, 5, 1000, 1 << 20}) {
    SCOPED_TRACE(chunk);
    Source source;
    source.bytes = stream;
    source.chunk = chunk;
    EXPECT_EQ(drain(source), ELEMENT_READ_WOULD_BLOCK);
    ASSERT_EQ(received_.size(), elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(wire_of(received_[i]), elements[i]) << i;
      // The reader is not set up anew between chunk sizes, so numbers are compared with the first
      // element of this pass instead of with 0.
      EXPECT_EQ(received_[i]->sequence, received_[0]->sequence + static_cast<int32_t>(i));
      EXPECT_EQ(received_[i]->wire[4 + received_[i]->length], 0);  // payloads read as C strings
    }
    for (data_element* element : received_) elembuf_release(pool_, element);
    received_.clear();
  }
}

TEST_F(DataElementTest, EachPartialReadWritesOneLogLineAndTextPayloadsAreLogged) {
  Source source;
  source.bytes = element_bytes(ELEMENT_FILE_COMPLETE, 1, text_payload("4096 3"));
  source.chunk = 1;
  EXPECT_EQ(drain(source), ELEMENT_READ_WOULD_BLOCK);
  ASSERT_EQ(received_.size(), 1u);
  // The first three header bytes are partial reads; the fourth completes the header and is logged
  // as such. Likewise "4096 3" has 7 bytes with its NUL, giving six partial lines and one
  // completion line.
  EXPECT_EQ(count_log("Received 1 more bytes of the data element header"), 3u);  // 4 header bytes
  EXPECT_EQ(count_log("Received 1 more bytes of the data element, "), 6u);       // 7 payload bytes
  EXPECT_EQ(count_log("Received a 'file complete' (16) data element header for stream 1, seq=0, remlen=7"), 1u);
  EXPECT_EQ(count_log("Received a complete 'file complete' (16) data element for stream 1, seq=0, length 7"), 1u);
  EXPECT_EQ(count_log("\tBytes=4096, FileNumber=3"), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(received_[0]->wire + 4), "4096 3");  // the split is for the line only
}

TEST_F(DataElementTest, LengthsAbove65532AreRefusedAndStayRefused) {
  // These are all the values a 16-bit length can take above the limit. 65533 is sent as FF FD.
  for (uint16_t length : {65533, 65534, 65535}) {
    SCOPED_TRACE(length);
    Source source;
    source.bytes = {ELEMENT_DATA, 1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    // 70000 further bytes are more than any announced length, so a reader that ignored the refusal
    // would have enough to complete the element.
    source.bytes.resize(source.bytes.size() + 70000, 0x5A);  // the peer goes on sending
    source.chunk = 1;
    EXPECT_EQ(drain(source), ELEMENT_READ_BAD_LENGTH);
    // For a refused length the error value carries the length itself, not a socket code.
    EXPECT_EQ(last_error_, length);
    const size_t offset = source.offset;
    // Asked again, the reader neither reads on nor completes the refused element.
    EXPECT_EQ(drain(source), ELEMENT_READ_BAD_LENGTH);
    EXPECT_EQ(source.offset, offset);
    EXPECT_TRUE(received_.empty());
    // Still one line after two drains: the repeated refusal is not logged again.
    EXPECT_EQ(count_log("Received a 'data' (2) data element header for stream, seq=0, with an invalid length field of " +
                        std::to_string(length)),
              1u);
    // The refusal sticks to the reader, so the next length needs a newly set up one, and an empty
    // log to count from.
    element_reader_reset(&reader_);
    element_reader_init(&reader_, pool_, &callbacks_);
    log_.clear();
  }
}

TEST_F(DataElementTest, TheLargestAcceptedLengthsFitWithTheirNul) {
  for (int32_t length : {64000, 64004, 65000, DATA_ELEMENT_MAX_LENGTH}) {
    SCOPED_TRACE(length);
    Bytes payload(length);
    // The pattern repeats every 256 bytes and 4093 is no multiple of that, so a chunk lost or
    // stored at the wrong place shows in the comparison.
    for (int32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    Source source;
    source.bytes = element_bytes(ELEMENT_DATA, 0, payload);
    source.chunk = 4093;
    EXPECT_EQ(drain(source), ELEMENT_READ_WOULD_BLOCK);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0]->length, length);
    EXPECT_EQ(memcmp(received_[0]->wire + 4, payload.data(), payload.size()), 0);
    // The payload carries no NUL of its own here; this byte behind it is the reader's, so even the
    // largest element needs room for one more.
    EXPECT_EQ(received_[0]->wire[4 + length], 0);
    elembuf_release(pool_, received_[0]);
    received_.clear();
  }
}

TEST_F(DataElementTest, ReadFailuresAreReported) {
  struct Case {
    int32_t end_error;
    int32_t result;
  } cases[] = {{ERR_WSAEWOULDBLOCK, ELEMENT_READ_WOULD_BLOCK},
               // the channel's TLS layer reports the tagged socket code
               {err_make_code(ERR_WSAEWOULDBLOCK, ERR_KIND_SOCKET), ELEMENT_READ_WOULD_BLOCK},
               {ERR_WSAECONNRESET, ELEMENT_READ_ERROR},
               {0, ELEMENT_READ_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_error);
    Source source;
    source.bytes = {ELEMENT_DATA, 0, 0x00};  // a header cut short
    source.end_error = c.end_error;
    EXPECT_EQ(drain(source), c.result);
    // End of file leaves the error at 0, which tells a closed connection from a failed read
    // although both give ELEMENT_READ_ERROR.
    EXPECT_EQ(last_error_, c.end_error);
    EXPECT_TRUE(received_.empty());
    // Three header bytes are still pending; they must not become the start of the next case's
    // header.
    element_reader_reset(&reader_);
  }
}

TEST_F(DataElementTest, AllInputBuffersHeldStopsReadingUntilOneIsReleased) {
  // 40 elements arrive at once while nothing is handled: the reader fills the 32 input buffers, then
  // stops without reading; each release lets it take exactly one more, and all 40 come in order.
  Source source;
  for (int32_t i = 0; i < 40; ++i) {
    const Bytes e = element_bytes(ELEMENT_ACTIVATE_STREAM, 1, text_payload(std::to_string(i) + " fast"));
    source.bytes.insert(source.bytes.end(), e.begin(), e.end());
  }
  source.chunk = 7;
  EXPECT_EQ(drain(source), ELEMENT_READ_NO_BUFFER);
  EXPECT_EQ(received_.size(), 32u);
  EXPECT_EQ(reader_.starved, 1);
  const size_t held_at = source.offset;
  EXPECT_EQ(drain(source), ELEMENT_READ_NO_BUFFER);
  EXPECT_EQ(source.offset, held_at);  // nothing read, nothing lost

  std::vector<std::string> handled;
  while (!received_.empty()) {
    data_element* element = received_.front();
    received_.erase(received_.begin());
    // The text is copied out before the release, because the buffer may be filled again by the
    // drain that follows.
    handled.push_back(reinterpret_cast<char*>(element->wire + 4));
    elembuf_release(pool_, element);
    // The result varies and is not checked: the first eight releases bring in the eight waiting
    // elements, later ones find the source empty.
    drain(source);
  }
  EXPECT_EQ(reader_.starved, 0);
  ASSERT_EQ(handled.size(), 40u);
  for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(handled[i], std::to_string(i) + " fast");
  // The pool kept to its 32 input buffers instead of growing to take the rest.
  EXPECT_EQ(count_log("Allocated input data element buffer 33"), 0u);
}

TEST(DataElementNames, KnownAndUnknownTypes) {
  EXPECT_STREQ(element_type_name(ELEMENT_DATA_TERMINATOR), "data terminator");
  EXPECT_STREQ(element_type_name(ELEMENT_ABORT_ACK), "abort acknowledgement");
  EXPECT_STREQ(element_type_name(ELEMENT_MANIFEST_TERMINATOR), "transfer manifest terminator");
  // Every type without a name of its own shares one text; 0 and 255 are the ends of what a type
  // byte can hold.
  for (int32_t type : {0, 7, 14, 35, 255}) EXPECT_STREQ(element_type_name(type), "unknowm");
}

}  // namespace
