// The manifest codec: file header and file response wire records byte for byte, compressed round trips
// across element boundaries, flush points and the peer watch, version and malformed-record refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "engine/session/manifest_codec.h"
#include "tests/engine/transfer_server/WireCodec.h"

namespace {

// Drives the manifest codec in both directions and checks what it returns, hands over and reports.
// Items go through a sending codec into compressed elements collected by Provider; the joined
// payload is cut up again and fed to a receiving codec, which passes the decoded records to
// Received. Hand-built records take a shorter path: they are compressed into one element and must
// be refused. The codecs of a test share one Sink, so log lines and error codes of sender and
// receiver land in the same lists. A stream is closed by a call with a null item or null element,
// which has to come last.
struct Sink {
  std::vector<std::string> lines;
  std::vector<int32_t> codes;
  std::vector<std::string> arguments;

  static int log(void* user, const char* format, ...) {
    // vsnprintf writes at most the size it is given, so a line longer than 4095 characters is cut
    // there and still terminated.
    char text[4096];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    static_cast<Sink*>(user)->lines.emplace_back(text);
    return 0;
  }
  // One report adds one entry to codes and one to arguments. Tests that clear codes between cases
  // leave arguments alone, so the two indexes drift apart and the latest text has to be taken with
  // back().
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char* format, ...) {
    char text[4096];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    static_cast<Sink*>(user)->codes.push_back(code);
    static_cast<Sink*>(user)->arguments.emplace_back(text);
    return 0;
  }
  tecl_callbacks callbacks() {
    // Value initialisation leaves the entries not set below at zero. The table stores the Sink's
    // own address, so the Sink must stay in place for as long as a codec may call back.
    tecl_callbacks c{};
    c.event_reporter = {&Sink::report, this};
    c.log = {&Sink::log, this};
    return c;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    // rfind with start position 0 can match only at the start of the line, so this is a prefix
    // test and a prefix in mid-line does not count.
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Hands out fresh elements and keeps every element handed over, with the kind it came with.
struct Provider {
  std::vector<data_element*> sent;
  std::vector<int32_t> kinds;
  int32_t refuse_after = -1;  // fresh elements still given; -1 without limit

  // The codec trades a filled element for an empty one. On the first call there is nothing to hand
  // over and current is null. A filled element is stored before the refusal check, so it is kept
  // and freed here even when null is returned.
  static data_element* provide(void* context, data_element* current, int32_t kind) {
    auto* self = static_cast<Provider*>(context);
    if (current != nullptr) {
      self->sent.push_back(current);
      self->kinds.push_back(kind);
    }
    if (kind == FDE_PROVIDE_LAST || self->refuse_after == 0) return nullptr;
    // The -1 default fails this test and is never counted down. With 2, two elements are given,
    // the count reaches 0 and the next request gets null.
    if (self->refuse_after > 0) --self->refuse_after;
    // calloc gives a zeroed element, so bytes the codec leaves unwritten read as 0.
    return static_cast<data_element*>(calloc(1, sizeof(data_element)));
  }
  ~Provider() {
    // Frees the elements that were handed over. A test that feeds sent[0] straight to a receiver
    // must therefore not free it as well.
    for (data_element* e : sent) free(e);
  }
  // Every payload byte handed over, in order.
  std::vector<uint8_t> stream() const {
    std::vector<uint8_t> bytes;
    // The payload starts after the four leading bytes of wire, and length counts the payload
    // alone. Both skips are needed to get back one unbroken compressed stream.
    for (const data_element* e : sent) bytes.insert(bytes.end(), e->wire + 4, e->wire + 4 + e->length);
    return bytes;
  }
};

// Takes over the items the receiver decodes and frees them at the end of the test. They stay
// usable until then, which lets a test pass them on to fde_build_disposition.
struct Received {
  std::vector<manifest_item*> items;
  std::vector<file_response> responses;
  ~Received() {
    for (manifest_item* i : items) manifest_item_free(i);
  }
  static int32_t header(void* context, manifest_item* item) {
    static_cast<Received*>(context)->items.push_back(item);
    return 1;
  }
  static int32_t response(void* context, const file_response* r) {
    // The struct is copied, so the answers can be compared after the inflate call has returned.
    static_cast<Received*>(context)->responses.push_back(*r);
    return 1;
  }
};

// Lets unique_ptr release items through manifest_item_free, the counterpart of
// manifest_item_alloc. Tests hang malloc and calloc buffers on an item and do not free those
// themselves.
struct ItemDeleter {
  void operator()(manifest_item* item) const { manifest_item_free(item); }
};
using ItemPtr = std::unique_ptr<manifest_item, ItemDeleter>;

// The state is left as allocated, which the tests rely on to get the full header form rather than
// the name-only one.
ItemPtr make_item(const char* name, uint32_t sequence, double size) {
  ItemPtr item(manifest_item_alloc());
  manifest_item_set_text(&item->attributes->name, name);
  item->sequence = sequence;
  item->attributes->size = size;
  item->attributes->mode = ITEM_MODE_FILE | 0644;
  item->attributes->restartable = 1;
  return item;
}

// Cuts bytes into elements of at most `piece` payload bytes.
std::vector<data_element*> chop(const std::vector<uint8_t>& bytes, size_t piece, int32_t type) {
  std::vector<data_element*> elements;
  // Ten bytes with piece 4 give elements of 4, 4 and 2. piece must be above zero, or the loop
  // never advances, and must not exceed the element payload, as the copy below is bounded by piece
  // alone. Empty input gives an empty vector, so callers taking element [0] need at least one
  // byte.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    // The caller owns the elements and frees them after feeding them in.
    auto* e = static_cast<data_element*>(calloc(1, sizeof(data_element)));
    const size_t n = std::min(piece, bytes.size() - at);
    e->wire[0] = static_cast<uint8_t>(type);
    e->length = static_cast<int32_t>(n);
    memcpy(e->wire + 4, bytes.data() + at, n);
    elements.push_back(e);
  }
  return elements;
}

// Raw records compressed with one sync flush, as one element.
data_element* compress_records(const std::vector<uint8_t>& records, int32_t type) {
  // Zeroed allocator fields make zlib use its default allocators, so the struct must be cleared
  // before deflateInit.
  z_stream z{};
  deflateInit(&z, 4);
  auto* e = static_cast<data_element*>(calloc(1, sizeof(data_element)));
  z.next_in = const_cast<Bytef*>(records.data());
  z.avail_in = static_cast<uInt>(records.size());
  z.next_out = e->wire + 4;
  // There is a single output buffer and no loop, so the compressed records have to fit into one
  // element.
  z.avail_out = FDE_ELEMENT_PAYLOAD;
  // A sync flush pushes out all pending output without ending the stream. The receiver can decode
  // every record from this element, yet sees no end of stream.
  deflate(&z, Z_SYNC_FLUSH);
  e->wire[0] = static_cast<uint8_t>(type);
  // Capacity minus the room left is the number of compressed bytes written after the four leading
  // bytes.
  e->length = static_cast<int32_t>(FDE_ELEMENT_PAYLOAD - z.avail_out);
  deflateEnd(&z);
  return e;
}

class ManifestCodec : public ::testing::Test {
 protected:
  Sink sink;
  // Built from sink, which must therefore be declared above it: members are initialised in
  // declaration order.
  tecl_callbacks callbacks = sink.callbacks();
  // The codec gets the address of the fixture's table, and the fixture keeps the pointer for
  // TearDown. Tests use the returned pointer without owning it.
  manifest_codec* make(int32_t flush_limit) { return codecs.emplace_back(fde_codec_create(&callbacks, 0, flush_limit, 3)); }
  void TearDown() override {
    // TearDown runs after the test body, so the items, providers and Received objects local to a
    // test are gone before its codecs are freed.
    for (manifest_codec* c : codecs) fde_codec_free(c);
  }
  std::vector<manifest_codec*> codecs;
};

}  // namespace

TEST_F(ManifestCodec, FileHeaderOfAKnownItemMatchesItsBytes) {
  manifest_codec* codec = make(0);
  // At this magnitude neighbouring doubles are 2048 apart, so this is the next one above 2^63. It
  // lies beyond the signed 64-bit range, and the expected bytes 80 00 .. 08 00 show that the size
  // is converted as unsigned.
  ItemPtr item = make_item("dir\\f.txt", 7, 9223372036854777856.0);  // 2^63 + 2048
  item_attributes* a = item->attributes;
  item->flags |= ITEM_MARKER;
  // Needs 33 bits. The record keeps the low 32, so 0x160000001 becomes 60 00 00 01.
  a->access_time = 0x160000001ull;
  a->modify_time = 0x5F5E1000;
  a->windows_attributes = 0x20;
  a->file_id = 0x1234;
  a->mode = 0x81A4;
  a->status_word = 0x0102;
  a->device = 3;
  a->source_stamp = 0xCAFEBABE;
  strcpy(a->owner, "root");  // owner texts stay out: the engine's codec is made without them
  a->blob = static_cast<uint8_t*>(malloc(3));
  memcpy(a->blob, "\x01\x02\x03", 3);
  a->blob_length = 3;
  // The fixed part takes 68 bytes, the name 9 plus its terminator, the blob 3: 81 in all, padded
  // to 88 (0x58). Offsets count from byte 68, so the blob right behind the name stands at 10
  // (0x0A). The name itself is at 0, which leaves offset 0 free to mean that a text is absent.
  const uint8_t expected[88] = {
      0x00, 0x00, 0x00, 0x58, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07,  // length, version, kind, flags, seq
      0x60, 0x00, 0x00, 0x01, 0x5F, 0x5E, 0x10, 0x00, 0x00, 0x00, 0x00, 0x20,  // times (low 32 bits), attributes
      0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,                          // size, unsigned
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34,                          // file identity
      0x81, 0xA4, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0xCA, 0xFE, 0xBA, 0xBE,  // mode, status, device, stamp
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A,  // offsets: only the blob
      0x00, 0x00, 0x00, 0x03,                                                  // blob length
      'd', 'i', 'r', '\\', 'f', '.', 't', 'x', 't', 0x00, 0x01, 0x02, 0x03,   // name, blob
      0, 0, 0, 0, 0, 0, 0};                                                    // padding to 8
  uint8_t staging[FDE_STAGING_SIZE];
  ASSERT_EQ(fde_encode_header(codec, item.get(), staging), 88);
  EXPECT_EQ(0, memcmp(staging, expected, sizeof expected));

  // A target name replaces the name; a state other than 0 and 2 gives the name-only form.
  manifest_item_set_text(&a->target_name, "t\\x");
  item->state = ITEM_SKIP;
  // Six leading bytes, three name bytes and a terminator make 10, padded to 16. The second 0x01 is
  // the kind that marks the name-only form.
  const uint8_t name_only[16] = {0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 't', '\\', 'x', 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(fde_encode_header(codec, item.get(), staging), 16);
  EXPECT_EQ(0, memcmp(staging, name_only, sizeof name_only));
}

TEST_F(ManifestCodec, FileResponseFormsMatchTheirBytes) {
  ItemPtr item = make_item("f", 7, 10);
  item->state = ITEM_SEND;
  item->checkpoint_offset = 1234.9;
  uint8_t out[64];
  // The offset 1234.9 is cut, not rounded: 1234 is 0x04D2. The record holds a 16-bit length, the
  // disposition, the version, the sequence and an 8-byte offset.
  const uint8_t v1[16] = {0x00, 0x10, 14, 0x01, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x04, 0xD2};
  ASSERT_EQ(fde_encode_response(item.get(), out), 16);
  EXPECT_EQ(0, memcmp(out, v1, 16));

  item->flags |= ITEM_FINAL;  // a final send is "donefile"
  fde_encode_response(item.get(), out);
  EXPECT_EQ(out[2], DISPOSITION_DONE_FILE);

  item->flags = 0;
  item->state = ITEM_SKIP;
  item->checkpoint_offset = 0;
  // An end block on the item switches the encoder from the 16-byte version 1 form to the 64-byte
  // version 2 form.
  item->end_block = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
  uint8_t digest[20];
  memset(digest, 0xAA, sizeof digest);
  end_block_set(item->end_block, 0x10, 0x20, END_BLOCK_DIGEST_SHA1, digest, 20);
  // After the 16 bytes shared with version 1 come the block start in 8 bytes, its length in 4 and
  // the digest id in 4, so the digest begins at byte 32.
  uint8_t v2[64] = {0x00, 0x40, 16, 0x02, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 1};
  memset(v2 + 32, 0xAA, 20);
  ASSERT_EQ(fde_encode_response(item.get(), out), 64);
  // The 20 digest bytes end at 52. Comparing all 64 also requires zeros in the last 12, and out
  // was never cleared, so the encoder has to write them.
  EXPECT_EQ(0, memcmp(out, v2, 64));

  struct Case {
    uint8_t state;
    uint32_t flags;
    const char* name;
  } cases[] = {{ITEM_SEND, 0, "sendfile"},          {ITEM_SEND_ATTRIBUTES, 0, "sendattributes"},
               {ITEM_SKIP_HOOK, 0, "skipfile"},      {ITEM_SKIP_ERROR, 0, "skipfile with error"},
               {ITEM_DESCRIBED, 0, "skipfile with error"}, {ITEM_SEND, ITEM_FINAL, "donefile"}};
  for (const Case& c : cases) {
    item->state = c.state;
    item->flags = c.flags;
    // Printed as int, because a uint8_t would appear in the failure message as a character.
    EXPECT_STREQ(disposition_name(disposition_for_item(item.get())), c.name) << int(c.state);
  }
  // A code outside the table still yields a printable text, not null.
  EXPECT_STREQ(disposition_name(19), "bad disposition code");
  EXPECT_STREQ(disposition_trace_word(17), "skipfile_error");
}

TEST_F(ManifestCodec, RoundTripWithFlushPointsAndRecordsSplitAcrossElements) {
  manifest_codec* sender = make(2);
  Provider provider;
  std::vector<ItemPtr> items;
  for (uint32_t i = 0; i < 40; ++i) {
    // Each name is seven characters longer than the one before, up to 273 x's for item 39, so the
    // records differ in length and their ends fall at varying places in the stream.
    std::string name = "folder\\file_" + std::to_string(i) + std::string(i * 7, 'x') + ".dat";
    items.push_back(make_item(name.c_str(), i, 1000.0 * i));
    if (i % 5 == 0) manifest_item_set_text(&items.back()->attributes->link_target, "elsewhere\\target");
    ASSERT_EQ(fde_deflate_descriptor(sender, items.back().get(), &Provider::provide, &provider), 0);
  }
  // The null item finishes the compressed stream and hands over the last element with
  // FDE_PROVIDE_LAST.
  ASSERT_EQ(fde_deflate_descriptor(sender, nullptr, &Provider::provide, &provider), 0);
  ASSERT_FALSE(provider.sent.empty());
  EXPECT_EQ(provider.kinds.back(), FDE_PROVIDE_LAST);
  EXPECT_GT(provider.sent.size(), 2u);  // flush points handed elements over before the end
  for (const data_element* e : provider.sent) EXPECT_EQ(e->wire[0], ELEMENT_MANIFEST_INFO);
  // The x after the 3 matters: items 30 to 39 have a second digit there, so the prefix fits item 3
  // alone.
  EXPECT_EQ(sink.count("Deflated file descriptor for folder\\file_3x"), 1);

  // Pieces of 37 bytes have no relation to the sender's elements or records, so the receiver must
  // carry partial input from call to call. The second pass uses full-sized elements.
  for (size_t piece : {size_t{37}, size_t{FDE_ELEMENT_PAYLOAD}}) {
    // The receiver holds the inflate state of one stream, so each pass needs a fresh one. Its
    // limit equals the sender's, and neither pass may report an error.
    manifest_codec* receiver = make(2);
    Received received;
    std::vector<data_element*> elements = chop(provider.stream(), piece, ELEMENT_MANIFEST_INFO);
    for (data_element* e : elements) {
      EXPECT_EQ(fde_inflate_element(receiver, e, &Received::header, &received), 0);
      free(e);
    }
    // The null element says that no more input follows. It returns 0 here because the stream was
    // complete; a stream cut short fails at this call.
    ASSERT_EQ(fde_inflate_element(receiver, nullptr, &Received::header, &received), 0);
    ASSERT_EQ(received.items.size(), items.size()) << piece;
    for (size_t i = 0; i < items.size(); ++i) {
      const manifest_item* got = received.items[i];
      EXPECT_EQ(got->state, ITEM_SEND);
      EXPECT_EQ(got->sequence, items[i]->sequence);
      EXPECT_STREQ(got->attributes->name, items[i]->attributes->name);
      EXPECT_EQ(got->attributes->size, items[i]->attributes->size);
      EXPECT_EQ(got->attributes->mode, items[i]->attributes->mode);
      EXPECT_EQ(got->attributes->restartable, 1u);
      if (i % 5 == 0) EXPECT_STREQ(got->attributes->link_target, "elsewhere\\target");
      else EXPECT_EQ(got->attributes->link_target, nullptr);
    }
  }
  EXPECT_TRUE(sink.codes.empty());
}

TEST_F(ManifestCodec, ResponsesRoundTripAndAPeerThatIgnoresTheFlushLimitEndsFlushPoints) {
  // The sender makes no flush points: one element carries five headers, more than the receiver's limit.
  manifest_codec* sender = make(0);
  Provider headers;
  std::vector<ItemPtr> items;
  for (uint32_t i = 0; i < 5; ++i) {
    items.push_back(make_item(("f" + std::to_string(i)).c_str(), i, 10));
    fde_deflate_descriptor(sender, items.back().get(), &Provider::provide, &headers);
  }
  fde_deflate_descriptor(sender, nullptr, &Provider::provide, &headers);
  ASSERT_EQ(headers.sent.size(), 1u);

  // A limit of 2 against five headers in one element is what sets off the peer watch.
  manifest_codec* receiver = make(2);
  Received received;
  // The element still belongs to the headers provider, so it is not freed here.
  ASSERT_EQ(fde_inflate_element(receiver, headers.sent[0], &Received::header, &received), 0);
  ASSERT_EQ(fde_inflate_element(receiver, nullptr, &Received::header, &received), 0);
  ASSERT_EQ(received.items.size(), 5u);
  EXPECT_EQ(sink.count("*** NOTE *** Disabling preemptive manifest flushing"), 1);
  EXPECT_EQ(receiver->flushing_disabled, 1);

  // Its responses then come in one element, handed over at the end.
  Provider responses;
  for (manifest_item* item : received.items) {
    // One item in the middle gets an end block, so a 64-byte response stands between 16-byte ones
    // and a reader assuming a fixed record size would lose its place.
    if (item->sequence == 3) {
      item->end_block = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
      end_block_set(item->end_block, 5, 6, END_BLOCK_DIGEST_SHA1, nullptr, 0);
      item->checkpoint_offset = 11;
    }
    // The codec that inflated the headers now deflates the responses: one codec serves both
    // directions, and the disabled flushing carries over from one to the other.
    ASSERT_EQ(fde_build_disposition(receiver, item, &Provider::provide, &responses), 0);
  }
  ASSERT_EQ(fde_build_disposition(receiver, nullptr, &Provider::provide, &responses), 0);
  ASSERT_EQ(responses.sent.size(), 1u);
  EXPECT_EQ(responses.sent[0]->wire[0], ELEMENT_MANIFEST_RESPONSE);
  EXPECT_EQ(sink.count("Deflated file response for f1: disposition=sendfile, sequence=1"), 1);

  Received answers;
  // Five bytes are less than the smallest response record, so no element could hold a whole record
  // even uncompressed.
  for (data_element* e : chop(responses.stream(), 5, ELEMENT_MANIFEST_RESPONSE)) {
    EXPECT_EQ(fde_inflate_responses(sender, e, &Received::response, &answers), 0);
    free(e);
  }
  ASSERT_EQ(fde_inflate_responses(sender, nullptr, &Received::response, &answers), 0);
  ASSERT_EQ(answers.responses.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    const file_response& r = answers.responses[i];
    EXPECT_EQ(r.sequence, i);
    EXPECT_EQ(r.disposition, DISPOSITION_SEND_FILE);
    EXPECT_EQ(r.version, i == 3 ? 2 : 1);
    EXPECT_EQ(r.length, i == 3 ? 64 : 16);
  }
  EXPECT_EQ(answers.responses[3].checkpoint_offset, 11);
  EXPECT_EQ(answers.responses[3].end_block_start, 5u);
  EXPECT_EQ(answers.responses[3].end_block_length, 6u);
  EXPECT_EQ(answers.responses[3].digest_id, END_BLOCK_DIGEST_SHA1);
}

// Same input as in the test before, five headers in one element, but a limit of 0 turns the watch
// off, so no note may be logged.
TEST_F(ManifestCodec, AReceiverWithFlushLimitZeroNeverWatchesThePeer) {
  manifest_codec* sender = make(0);
  Provider headers;
  std::vector<ItemPtr> items;
  for (uint32_t i = 0; i < 5; ++i) {
    // The name is the same for all five; the sequence alone tells them apart.
    items.push_back(make_item("n", i, 1));
    fde_deflate_descriptor(sender, items.back().get(), &Provider::provide, &headers);
  }
  fde_deflate_descriptor(sender, nullptr, &Provider::provide, &headers);
  manifest_codec* receiver = make(0);
  Received received;
  fde_inflate_element(receiver, headers.sent[0], &Received::header, &received);
  ASSERT_EQ(fde_inflate_element(receiver, nullptr, &Received::header, &received), 0);
  EXPECT_EQ(received.items.size(), 5u);
  EXPECT_EQ(sink.count("*** NOTE ***"), 0);
}

namespace {

std::vector<uint8_t> header_record(uint32_t length, uint8_t version, uint8_t kind) {
  // The buffer is at least 8 bytes, and lengths above 4096 get just 16 real bytes. For 0x10000000
  // the record claims 256 MiB while 16 bytes arrive, so the refusal must come from the length
  // field itself.
  std::vector<uint8_t> r(std::max<uint32_t>(length, 8) > 4096 ? 16 : std::max<uint32_t>(length, 8), 0);
  r[0] = static_cast<uint8_t>(length >> 24);
  r[1] = static_cast<uint8_t>(length >> 16);
  r[2] = static_cast<uint8_t>(length >> 8);
  r[3] = static_cast<uint8_t>(length);
  r[4] = version;
  r[5] = kind;
  return r;
}

// Writes a big-endian 16-bit value, used for the offsets in the fixed part: 52 link target, 54
// owner, 56 group, 62 blob.
void set16(std::vector<uint8_t>& r, size_t at, uint32_t value) {
  r[at] = static_cast<uint8_t>(value >> 8);
  r[at + 1] = static_cast<uint8_t>(value);
}

}  // namespace

TEST_F(ManifestCodec, MalformedAndUnsupportedHeadersAreRefusedWithoutReadingPastTheRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    int32_t code;
  };
  std::vector<Case> cases;
  {
    auto r = header_record(72, 2, 0);
    // With a one-letter name at byte 68 and the zero behind it, the record is well formed apart
    // from its version, so it must give 41201 and not the malformed code.
    r[68] = 'a';
    cases.push_back({"version 2", r, 41201});
  }
  cases.push_back({"length not a multiple of 8", header_record(12, 1, 0), 41115});
  cases.push_back({"length 0x10000000", header_record(0x10000000, 1, 0), 41115});
  // 64 is a multiple of 8 but less than the 68 bytes of the fixed part, so it gets past the
  // alignment rule and must fail on the minimum.
  cases.push_back({"full form below its fixed part", header_record(64, 1, 0), 41115});
  {
    auto r = header_record(72, 1, 0);
    // Fills bytes 68 to 71, the whole room behind the fixed part, so no zero is left before the
    // record ends.
    memcpy(r.data() + 68, "abcd", 4);
    cases.push_back({"name without terminator", r, 41115});
  }
  {
    auto r = header_record(8, 1, 1);
    r[6] = 'a';
    r[7] = 'b';
    cases.push_back({"name-only name without terminator", r, 41115});
  }
  {
    auto r = header_record(72, 1, 0);
    r[68] = 'a';
    // Offset 0x100 points at byte 68 + 256 = 324 of a 72-byte record.
    set16(r, 52, 0x100);
    cases.push_back({"link target beyond the record", r, 41115});
  }
  {
    auto r = header_record(72, 1, 0);
    r[68] = 'a';
    r[70] = 'b';
    r[71] = 'c';
    // Offset 2 is byte 70, inside the record, but 'b' and 'c' run up to its end at 72 with no zero
    // behind them.
    set16(r, 52, 2);
    cases.push_back({"link target without terminator", r, 41115});
  }
  {
    auto r = header_record(72 + 392, 1, 0);
    r[68] = 'a';
    // The text ends at byte 454 and zeros follow, so it is terminated and inside the 464-byte
    // record. The field size is the one rule it breaks.
    memset(r.data() + 70, 'o', 384);  // 384 characters: one more than the field holds
    set16(r, 54, 2);
    cases.push_back({"owner longer than its field", r, 41115});
  }
  {
    auto r = header_record(72 + 392, 1, 0);
    r[68] = 'a';
    // One character more than the 387 that the group field accepts; again terminated and inside
    // the record.
    memset(r.data() + 70, 'g', 388);
    set16(r, 56, 2);
    cases.push_back({"group longer than its field", r, 41115});
  }
  {
    auto r = header_record(72, 1, 0);
    r[68] = 'a';
    set16(r, 62, 2);
    // Low byte of the big-endian blob length at bytes 64 to 67. The blob would run from byte 70 to
    // 170, past the end at 72.
    r[67] = 100;
    cases.push_back({"blob beyond the record", r, 41115});
  }
  for (const Case& c : cases) {
    sink.codes.clear();
    // A refused direction stays stopped, so each case needs its own codec.
    manifest_codec* receiver = make(50);
    Received received;
    data_element* e = compress_records(c.record, ELEMENT_MANIFEST_INFO);
    EXPECT_EQ(fde_inflate_element(receiver, e, &Received::header, &received), FDE_STATUS_REFUSED) << c.what;
    free(e);
    EXPECT_TRUE(received.items.empty()) << c.what;
    ASSERT_EQ(sink.codes.size(), 1u) << c.what;
    EXPECT_EQ(sink.codes[0], c.code) << c.what;
    // The direction stays stopped.
    EXPECT_EQ(fde_inflate_element(receiver, nullptr, &Received::header, &received), FDE_STATUS_REFUSED);
  }
  // The arguments are not cleared between cases, so this is the text of the last one, the blob
  // case.
  EXPECT_EQ(sink.arguments.back(), "type='transfer manifest information' server='peer'");
}

TEST_F(ManifestCodec, OwnerAndGroupAtTheirLimitsAreAccepted) {
  auto r = header_record(72 + 776, 1, 0);
  r[68] = 'a';
  memset(r.data() + 70, 'o', 383);
  // Offset 386 is byte 68 + 386 = 454. The owner fills 70 to 452 with its zero at 453, the group
  // 454 to 840 with its zero at 841, all within 848 bytes.
  memset(r.data() + 454, 'g', 387);
  set16(r, 54, 2);
  set16(r, 56, 386);
  manifest_codec* receiver = make(50);
  Received received;
  data_element* e = compress_records(r, ELEMENT_MANIFEST_INFO);
  EXPECT_EQ(fde_inflate_element(receiver, e, &Received::header, &received), 0);
  free(e);
  ASSERT_EQ(received.items.size(), 1u);
  EXPECT_EQ(strlen(received.items[0]->attributes->owner), 383u);
  EXPECT_EQ(strlen(received.items[0]->attributes->group), 387u);
}

TEST_F(ManifestCodec, MalformedAndUnsupportedResponsesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    int32_t code;
  } cases[] = {
      {"version 3", {0, 16, 14, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 41203},
      {"length below 16", {0, 8, 14, 1, 0, 0, 0, 1}, 41115},
      {"version 2 in 16 bytes", {0, 16, 14, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 41115},
      {"length beyond the inflate buffer", {0xFF, 0xFA, 14, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 41115},
  };
  for (const Case& c : cases) {
    sink.codes.clear();
    manifest_codec* sender = make(50);
    Received received;
    data_element* e = compress_records(c.record, ELEMENT_MANIFEST_RESPONSE);
    EXPECT_EQ(fde_inflate_responses(sender, e, &Received::response, &received), FDE_STATUS_REFUSED) << c.what;
    free(e);
    EXPECT_TRUE(received.responses.empty()) << c.what;
    ASSERT_EQ(sink.codes.size(), 1u) << c.what;
    EXPECT_EQ(sink.codes[0], c.code) << c.what;
  }
}

TEST_F(ManifestCodec, AStreamThatStopsShortAndCorruptInputAreZlibErrors) {
  manifest_codec* sender = make(0);
  Provider headers;
  ItemPtr item = make_item("some\\name.txt", 0, 5);
  fde_deflate_descriptor(sender, item.get(), &Provider::provide, &headers);
  fde_deflate_descriptor(sender, nullptr, &Provider::provide, &headers);
  std::vector<uint8_t> bytes = headers.stream();
  // Half of the compressed stream is still valid as far as it goes, so feeding it returns 0. The
  // error can show only when the null element says that nothing follows.
  bytes.resize(bytes.size() / 2);
  manifest_codec* receiver = make(0);
  Received received;
  data_element* e = chop(bytes, bytes.size(), ELEMENT_MANIFEST_INFO)[0];
  EXPECT_EQ(fde_inflate_element(receiver, e, &Received::header, &received), 0);
  free(e);
  EXPECT_NE(fde_inflate_element(receiver, nullptr, &Received::header, &received), 0);
  ASSERT_EQ(sink.codes.size(), 1u);
  EXPECT_EQ(sink.codes[0], 41207);

  sink.codes.clear();
  manifest_codec* other = make(10);
  // A zlib header read as a 16-bit number must be a multiple of 31. 0x1234 is 4660, which leaves
  // 10, so inflate gives a data error at once.
  data_element* junk = chop({0x12, 0x34, 0x56, 0x78}, 4, ELEMENT_MANIFEST_RESPONSE)[0];
  EXPECT_EQ(fde_inflate_responses(other, junk, &Received::response, &received), Z_DATA_ERROR);
  free(junk);
  ASSERT_EQ(sink.codes.size(), 1u);
  EXPECT_EQ(sink.codes[0], 41206);
}

TEST_F(ManifestCodec, NoElementFromTheProviderIsAMemoryFailure) {
  manifest_codec* sender = make(0);
  Provider none;
  // The very first request for an output element gets null, so nothing can be written.
  none.refuse_after = 0;
  ItemPtr item = make_item("a", 0, 1);
  EXPECT_EQ(fde_deflate_descriptor(sender, item.get(), &Provider::provide, &none), FDE_STATUS_MEMORY);
  ASSERT_EQ(sink.codes.size(), 1u);
  EXPECT_EQ(sink.codes[0], 41200);
  EXPECT_EQ(fde_deflate_descriptor(sender, item.get(), &Provider::provide, &none), FDE_STATUS_MEMORY);
  EXPECT_EQ(sink.codes.size(), 1u);  // a stopped direction does no more work
}

// The test transfer server's encoders and decoders are written apart from the engine's: both sides
// must read what the other writes.
TEST_F(ManifestCodec, AgreesWithTheTestServersIndependentRecords) {
  wire::FileHeader theirs;
  theirs.restartable = 1;
  theirs.marker = 1;
  theirs.sequence = 9;
  theirs.accessTime = 11;
  theirs.modifyTime = 12;
  theirs.windowsAttributes = 0x21;
  // Above 32 bits but exact as a double, so the comparison further down can ask for equality.
  theirs.size = 1ull << 40;
  theirs.fileId = 77;
  theirs.mode = 0xA1FF;
  theirs.statusWord = 5;
  theirs.device = 2;
  theirs.sourceStamp = 99;
  // Mixes both separators on purpose of the check below, where the '/' must arrive as '\\'.
  theirs.name = "peer/dir\\link";
  theirs.linkTarget = "target";
  theirs.owner = "alice";
  theirs.group = "staff";
  theirs.extraText1 = "one";
  theirs.extraText2 = "two";
  wire::FileHeader name_only;
  name_only.kind = 1;
  name_only.name = "sync";
  // Both records travel back to back in one element, so the decoder must find the second by the
  // length of the first.
  const std::string records = wire::encode(theirs) + wire::encode(name_only);
  manifest_codec* receiver = make(50);
  Received received;
  data_element* e = compress_records(std::vector<uint8_t>(records.begin(), records.end()), ELEMENT_MANIFEST_INFO);
  ASSERT_EQ(fde_inflate_element(receiver, e, &Received::header, &received), 0);
  free(e);
  ASSERT_EQ(received.items.size(), 2u);
  const manifest_item* got = received.items[0];
  const item_attributes* a = got->attributes;
  EXPECT_STREQ(a->name, "peer\\dir\\link");  // normalised
  EXPECT_EQ(got->sequence, 9u);
  EXPECT_NE(got->flags & ITEM_MARKER, 0u);
  EXPECT_EQ(a->restartable, 1u);
  EXPECT_EQ(a->access_time, 11u);
  EXPECT_EQ(a->modify_time, 12u);
  EXPECT_EQ(a->windows_attributes, 0x21u);
  EXPECT_EQ(a->size, static_cast<double>(1ull << 40));
  EXPECT_EQ(a->file_id, 77);
  EXPECT_EQ(a->mode, 0xA1FF);
  EXPECT_EQ(a->status_word, 5);
  EXPECT_EQ(a->device, 2u);
  EXPECT_EQ(a->source_stamp, 99u);
  EXPECT_STREQ(a->link_target, "target");
  EXPECT_STREQ(a->owner, "alice");
  EXPECT_STREQ(a->group, "staff");
  EXPECT_STREQ(a->extra_text_1, "one");
  EXPECT_STREQ(a->extra_text_2, "two");
  // The name-only kind is turned into a state of its own, unlike full headers, which arrive as
  // ITEM_SEND.
  EXPECT_EQ(received.items[1]->state, ITEM_SYNC_INFO);
  EXPECT_STREQ(received.items[1]->attributes->name, "sync");

  // Ours, read by the server's decoders.
  ItemPtr item = make_item("mine\\x.bin", 4, 123456);
  item->attributes->blob = static_cast<uint8_t*>(malloc(2));
  memcpy(item->attributes->blob, "\x07\x08", 2);
  item->attributes->blob_length = 2;
  uint8_t staging[FDE_STAGING_SIZE];
  const int32_t length = fde_encode_header(make(0), item.get(), staging);
  // The length is passed explicitly because the record contains zero bytes, where a plain C string
  // would stop.
  std::string buffer(reinterpret_cast<char*>(staging), static_cast<size_t>(length));
  std::vector<wire::FileHeader> headers;
  std::string error;
  ASSERT_TRUE(wire::decodeHeaders(buffer, headers, error)) << error;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "mine\\x.bin");
  EXPECT_EQ(headers[0].sequence, 4u);
  EXPECT_EQ(headers[0].size, 123456u);
  ASSERT_TRUE(headers[0].blob.has_value());
  EXPECT_EQ(*headers[0].blob, std::string("\x07\x08", 2));

  item->state = ITEM_SKIP;
  item->checkpoint_offset = 42;
  item->end_block = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
  const uint8_t digest[3] = {1, 2, 3};
  end_block_set(item->end_block, 1000, 500, END_BLOCK_DIGEST_SHA1, digest, 3);
  uint8_t response[64];
  // The encoder runs while the arguments are evaluated and the string reads the buffer after that,
  // so it sees the finished record. The end block makes it the 64-byte form, which fills response
  // exactly.
  std::string responses(reinterpret_cast<char*>(response), static_cast<size_t>(fde_encode_response(item.get(), response)));
  std::vector<wire::FileResponse> decoded;
  ASSERT_TRUE(wire::decodeResponses(responses, decoded, error)) << error;
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].disposition, wire::skipFile);
  EXPECT_EQ(decoded[0].checkpointOffset, 42);
  ASSERT_TRUE(decoded[0].endBlock.has_value());
  EXPECT_EQ(decoded[0].endBlock->start, 1000u);
  EXPECT_EQ(decoded[0].endBlock->length, 500u);
  EXPECT_EQ(decoded[0].endBlock->digest[2], 3);
}
