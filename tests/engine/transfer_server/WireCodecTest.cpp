// The server's own encoders and decoders against bytes written out by hand from the formats.

#include <gtest/gtest.h>

#include "tests/engine/transfer_server/WireCodec.h"

namespace {

// Compares what the codec writes with byte strings spelled out by hand, then feeds such records
// back through the decoders. Records are built from plain structs, encoded, and checked slice by
// slice at fixed offsets. The decoding tests join records with an incomplete tail, or damage one
// field, and look at the return value, the reason and what stays in the buffer. This helper turns
// integer lists into strings that may hold NULs, which a plain literal converted to a string would
// lose.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

TEST(WireCodec, FullFileHeaderByteByByte) {
  wire::FileHeader header;
  header.sequence = 0x01020304;
  header.accessTime = 5;
  header.modifyTime = 6;
  // The two halves of the size differ, so a size cut to 32 bits or written with its halves swapped
  // would show up in bytes 24 to 31.
  header.size = 0x0000000100000002ull;
  header.fileId = 7;
  // 0x81A4 is a regular file (0x8000 in the top four bits) with permissions 0644.
  header.mode = 0x81A4;
  header.device = 9;
  header.restartable = 1;
  header.name = "ab";
  const std::string record = wire::encode(header);
  ASSERT_EQ(record.size(), 72u);  // 68 fixed bytes, "ab" and its NUL, padded to 8
  // The order is padded length in four bytes, version 1, kind 0, restartable 1, marker 0 and then
  // the sequence number.
  EXPECT_EQ(record.substr(0, 12), bytes({0, 0, 0, 72, 1, 0, 1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(record.substr(12, 8), bytes({0, 0, 0, 5, 0, 0, 0, 6}));
  EXPECT_EQ(record.substr(24, 8), bytes({0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(record.substr(40, 2), bytes({0x81, 0xA4}));
  EXPECT_EQ(record.substr(44, 4), bytes({0, 0, 0, 9}));
  EXPECT_EQ(record.substr(52, 16), std::string(16, '\0'));  // no optional parts
  // The name starts right after the fixed part. 68 + 2 + 1 makes 71 bytes, so one zero follows the
  // name's own NUL to reach 72.
  EXPECT_EQ(record.substr(68), bytes({'a', 'b', 0, 0}));
}

TEST(WireCodec, HeadersRoundTripWithOptionalPartsAndAnIncompleteTailStays) {
  wire::FileHeader full;
  full.sequence = 3;
  full.name = "dir/file";
  full.linkTarget = "target";
  full.extraText2 = "x";
  // The blob begins with a NUL and is given an explicit length of 3, so it survives the round trip
  // only if its length is carried rather than found by searching for a NUL.
  full.blob = std::string("\0\1\2", 3);
  wire::FileHeader nameOnly;
  nameOnly.kind = 1;
  nameOnly.name = "sync";
  const std::string second = wire::encode(nameOnly);
  // Six bytes of lead, four of name and one NUL make 11, which is padded to 16.
  EXPECT_EQ(second, bytes({0, 0, 0, 16, 1, 1, 's', 'y', 'n', 'c', 0, 0, 0, 0, 0, 0}));
  // The tail holds 10 of the second record's 16 bytes: its length is readable, but the record is
  // not complete. The decoder has to return true, deliver one header and keep those 10 bytes.
  std::string buffer = wire::encode(full) + second.substr(0, 10);
  std::vector<wire::FileHeader> headers;
  std::string error;
  ASSERT_TRUE(wire::decodeHeaders(buffer, headers, error)) << error;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "dir/file");
  EXPECT_EQ(headers[0].linkTarget, std::optional<std::string>("target"));
  EXPECT_FALSE(headers[0].owner);
  EXPECT_EQ(headers[0].extraText2, std::optional<std::string>("x"));
  EXPECT_EQ(headers[0].blob, std::optional<std::string>(std::string("\0\1\2", 3)));
  EXPECT_EQ(buffer.size(), 10u);
  // The missing six bytes complete the record. The vector is not cleared in between, so a count of
  // 2 also shows that decoding appends to it.
  buffer += second.substr(10);
  ASSERT_TRUE(wire::decodeHeaders(buffer, headers, error));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].kind, 1);
  EXPECT_EQ(headers[1].name, "sync");
}

TEST(WireCodec, MalformedHeadersAreRefusedWithAReason) {
  // Each record breaks one rule: 12 is not a multiple of 8, the version byte is 2, the name fills
  // the record without a NUL, and a kind 0 record is shorter than its 68 fixed bytes.
  const struct {
    std::string record;
    const char* error;
  } cases[] = {
      {bytes({0, 0, 0, 12, 1, 0, 0, 0, 0, 0, 0, 0}), "file header with a record length of 12"},
      {bytes({0, 0, 0, 8, 2, 1, 'a', 0}), "file header version 2"},
      {bytes({0, 0, 0, 8, 1, 1, 'a', 'b'}), "name-only file header without a terminated name"},
      {bytes({0, 0, 0, 8, 1, 0, 0, 0}), "full file header of 8 bytes"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.record;
    std::vector<wire::FileHeader> headers;
    std::string error;
    EXPECT_FALSE(wire::decodeHeaders(buffer, headers, error));
    EXPECT_EQ(error, c.error);
  }
  wire::FileHeader header;
  header.name = "n";
  std::string outside = wire::encode(header);
  // Byte 53 is the low half of a big-endian offset counted from byte 68, so the text would start
  // at 68 + 100 = 168 in a record of only 72 bytes.
  outside[53] = 100;  // link target offset beyond the record
  std::vector<wire::FileHeader> headers;
  std::string error;
  EXPECT_FALSE(wire::decodeHeaders(outside, headers, error));
  EXPECT_EQ(error, "file header 0 with a text outside its record");
}

TEST(WireCodec, ResponsesOfBothVersionsByteByByte) {
  wire::FileResponse plain;
  plain.disposition = wire::sendFile;
  plain.sequence = 7;
  plain.checkpointOffset = 0x0102;
  // Length 16 in two bytes, disposition 14, version 1, four bytes of sequence and eight of
  // checkpoint offset.
  EXPECT_EQ(wire::encode(plain), bytes({0, 16, 14, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 2}));
  wire::FileResponse tested = plain;
  wire::EndBlock block;
  block.start = 0x10;
  block.length = 0x20;
  block.digest[0] = 0xAB;
  tested.endBlock = block;
  const std::string record = wire::encode(tested);
  ASSERT_EQ(record.size(), 64u);
  EXPECT_EQ(record.substr(0, 4), bytes({0, 64, 14, 2}));
  // The end block follows the 16 common bytes: start in eight, length in four, digest id in four,
  // then the digest. 16 + 8 + 4 + 4 + 32 gives the 64 bytes.
  EXPECT_EQ(record.substr(16, 17), bytes({0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 1, 0xAB}));

  // The single last byte cannot even hold the two-byte length, so it has to stay in the buffer
  // after both records are taken.
  std::string buffer = record + wire::encode(plain) + bytes({0});
  std::vector<wire::FileResponse> responses;
  std::string error;
  ASSERT_TRUE(wire::decodeResponses(buffer, responses, error));
  ASSERT_EQ(responses.size(), 2u);
  ASSERT_TRUE(responses[0].endBlock);
  EXPECT_EQ(responses[0].endBlock->length, 0x20u);
  EXPECT_EQ(responses[0].endBlock->digest[0], 0xAB);
  EXPECT_EQ(responses[1].checkpointOffset, 0x0102);
  EXPECT_EQ(buffer, bytes({0}));

  std::string wrongVersion = bytes({0, 16, 14, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(wire::decodeResponses(wrongVersion, responses, error));
  EXPECT_EQ(error, "file response version 3 of 16 bytes");
  // A length that is neither 16 nor 64 is refused from its two bytes alone. Waiting for the other
  // 18 would stall on a record that can never be valid.
  std::string wrongLength = bytes({0, 20});
  EXPECT_FALSE(wire::decodeResponses(wrongLength, responses, error));
}

TEST(WireCodec, ElementsAndTextPayloads) {
  EXPECT_EQ(wire::element(wire::activateManifest, 0), bytes({1, 0, 0, 0}));
  // The length is 5 for four characters because the NUL is counted.
  EXPECT_EQ(wire::element(wire::dataTerminator, 1, wire::text("1234")), bytes({3, 1, 0, 5, '1', '2', '3', '4', 0}));
  EXPECT_EQ(wire::textOf(wire::text("12 7")), "12 7");
}

TEST(WireCodec, Base64RoundTripsAndRefusesBrokenText) {
  // Lengths 0 to 4 cover each remainder modulo 3, and so text with no, one and two padding
  // characters.
  for (const std::string clear : {"", "a", "ab", "abc", "abcd"})
    EXPECT_EQ(wire::base64Decode(wire::base64Encode(clear)), std::optional<std::string>(clear));
  EXPECT_EQ(wire::base64Encode("ab"), "YWI=");
  // Three characters without their padding are refused, and so is a character outside the
  // alphabet.
  EXPECT_FALSE(wire::base64Decode("YWI"));
  EXPECT_FALSE(wire::base64Decode("Y*I="));
}

}  // namespace
