#pragma once
// The test transfer server's own encoders and decoders of the data channel's wire records, written
// from the formats alone (never shared with the engine, so a fault in the engine's codec cannot
// cancel itself out here):
//
//   data element     [type 1][stream 1][payload length 2, big-endian][payload]
//   text payload     ASCII text and one NUL, counted in the length ("0" travels as 2 bytes)
//   file_header      big-endian; kind 0: 68 fixed bytes, then the name and the optional texts, each
//                    NUL-terminated, at offsets from byte 68; kind 1: the name from byte 6; every
//                    record padded with zeros to a multiple of 8 and led by its padded length
//   file_response    big-endian, unpadded; 16 bytes (version 1) or 64 with the 48-byte end-block
//                    test record (version 2)
//
// Decoders take the complete records from the front of a buffer, leave an incomplete tail there and
// return false with a reason for a malformed record (which they leave in the buffer).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire {

enum ElementType : int {
  activateManifest = 1,
  data = 2,
  dataTerminator = 3,
  abortFile = 4,
  purge = 5,
  setLocation = 6,
  activateStream = 15,
  fileComplete = 16,
  fileSkip = 19,
  fileSkipError = 20,
  abortAcknowledgement = 25,
  keepAlive = 31,
  manifestInformation = 32,
  manifestResponse = 33,
  manifestTerminator = 34,
};

constexpr std::size_t maxElementPayload = 65532;
constexpr std::size_t maxFileBytesPerElement = 64000;
constexpr std::size_t maxManifestBytesPerElement = 63996;

// True for the element types of the data element protocol (others are faults of the peer).
bool isKnownElementType(int type);

std::string element(int type, int stream, const std::string& payload = std::string());
// A text payload: the text and its NUL.
std::string text(const std::string& value);
// The text of a text payload: up to its first NUL.
std::string textOf(const std::string& payload);

enum Disposition : std::uint8_t {
  sendFile = 14,
  sendAttributes = 15,
  skipFile = 16,
  skipFileWithError = 17,
  doneFile = 18,
};

struct FileHeader {
  std::uint8_t kind = 0;  // 0 full, 1 name only
  std::uint8_t restartable = 0;
  std::uint8_t marker = 0;
  std::uint32_t sequence = 0;
  std::uint32_t accessTime = 0;
  std::uint32_t modifyTime = 0;
  std::uint32_t windowsAttributes = 0;
  std::uint64_t size = 0;
  std::uint64_t fileId = 0;
  std::uint16_t mode = 0;
  std::uint16_t statusWord = 0;
  std::uint32_t device = 0;
  std::uint32_t sourceStamp = 0;
  std::string name;
  std::optional<std::string> linkTarget, owner, group, extraText1, extraText2, blob;

  bool isDirectory() const { return (mode & 0xF000) == 0x4000; }
  bool isRegular() const { return (mode & 0xF000) == 0x8000; }
};

struct EndBlock {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t digestId = 1;  // 1 = SHA-1
  std::array<std::uint8_t, 32> digest{};
};

struct FileResponse {
  std::uint8_t disposition = sendFile;
  std::uint32_t sequence = 0;
  std::int64_t checkpointOffset = 0;
  std::optional<EndBlock> endBlock;  // present: version 2
};

std::string encode(const FileHeader& header);
std::string encode(const FileResponse& response);
bool decodeHeaders(std::string& buffer, std::vector<FileHeader>& headers, std::string& error);
bool decodeResponses(std::string& buffer, std::vector<FileResponse>& responses, std::string& error);

// Standard Base64 with padding, no line breaks.
std::string base64Encode(const std::string& bytes);
std::optional<std::string> base64Decode(const std::string& text);

}  // namespace wire
